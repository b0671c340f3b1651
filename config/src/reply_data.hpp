#pragma once

// Small decoders of the unit's reply data. Callers check lengths first: a slice shorter than a
// decoder needs is a programming error (std::logic_error).

#include <cstdint>
#include <span>
#include <string>

#include "app_state.hpp"

namespace zorvik::config {

// The credentials layout: a 32-byte network name, then a 64-byte passphrase, NUL padded.
inline constexpr std::size_t SSID_FIELD_BYTES = 32;
inline constexpr std::size_t PASSPHRASE_FIELD_BYTES = 64;
inline constexpr std::size_t CREDENTIALS_BYTES = SSID_FIELD_BYTES + PASSPHRASE_FIELD_BYTES;

// From at least CREDENTIALS_BYTES bytes; the rest is ignored.
Credentials parse_credentials(std::span<const std::uint8_t> data);

// A fixed-size text field: decoded as UTF-8 (invalid sequences become U+FFFD), cut at its first
// U+0000.
std::string fixed_cstr(std::span<const std::uint8_t> field);

// The serial number reply: decoded like fixed_cstr, but only trailing U+0000 are padding; a NUL
// inside the text stays.
std::string serial_text(std::span<const std::uint8_t> data);

// The first four bytes, little-endian.
std::uint32_t le_u32(std::span<const std::uint8_t> bytes);

// "major.minor.patch" of a packed version; the major part is not cut to 8 bits.
std::string version_text(std::uint32_t packed);

}  // namespace zorvik::config
