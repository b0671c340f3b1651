/*
 * Decodes fixed parts of the unit's replies into text and numbers. It throws std::logic_error when
 * a caller passes fewer bytes than a decoder needs.
 */
#include "reply_data.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "frame.hpp"
#include "text.hpp"

namespace zorvik::config {

Credentials parse_credentials(std::span<const std::uint8_t> data) {
    if (data.size() < CREDENTIALS_BYTES) throw std::logic_error("parse_credentials: short data");
    // Bytes 0 to 31 hold the network name and bytes 32 to 95 the passphrase. Each is cut at its
    // own first NUL.
    return {fixed_cstr(data.subspan(0, SSID_FIELD_BYTES)),
            fixed_cstr(data.subspan(SSID_FIELD_BYTES, PASSPHRASE_FIELD_BYTES))};
}

std::string fixed_cstr(std::span<const std::uint8_t> field) {
    std::string text = utf8_lossy(field);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

std::string serial_text(std::span<const std::uint8_t> data) {
    std::string text = utf8_lossy(data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::uint32_t le_u32(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) throw std::logic_error("le_u32: fewer than four bytes");
    return get_u32(bytes, 0);
}

std::string version_text(std::uint32_t packed) {
    // For example, 0x010004 gives "1.0.4".
    return fmt::format("{}.{}.{}", packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF);
}

}  // namespace zorvik::config
