#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

// Trims Unicode white space (UTF-8) from both ends.
std::string_view trim_white(std::string_view text);
// Whether `text` starts with a Unicode white-space character; its byte length, else 0.
std::size_t white_space_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);
// Decodes UTF-8, each maximal invalid subsequence becoming U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Only A-Z / a-z change.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace zorvik
