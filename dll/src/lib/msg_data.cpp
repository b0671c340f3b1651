/*
 * Copies a reply's bytes into a PASSTHRU_MSG's Data, refusing any reply that would overflow it.
 */
#include "msg_data.hpp"

#include <cstring>

namespace zorvik {

bool set_msg_data(PASSTHRU_MSG& msg, std::span<const std::uint8_t> bytes) {
    if (bytes.size() > PASSTHRU_DATA_SIZE) return false;
    // memcpy is skipped for an empty span, whose data() may be null.
    if (!bytes.empty()) std::memcpy(msg.Data, bytes.data(), bytes.size());
    msg.DataSize = static_cast<std::uint32_t>(bytes.size());
    return true;
}

}  // namespace zorvik
