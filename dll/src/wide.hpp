#pragma once

#include <string>
#include <string_view>

namespace zorvik {

// UTF-16 <-> UTF-8 for the Windows "W" APIs; invalid sequences become U+FFFD.
std::string narrow(std::wstring_view wide);
std::wstring widen(std::string_view utf8);

}  // namespace zorvik
