#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace zorvik {

// Windows error codes that mean "nothing arrived in time" rather than a broken link: a serial
// or socket read failing with one of them is an empty read (WAIT_TIMEOUT 258,
// ERROR_OPERATION_ABORTED 995, ERROR_TIMEOUT 1460, WSAETIMEDOUT 10060 among them).
inline constexpr std::array<std::uint32_t, 17> WINDOWS_TIMEOUT_CODES = {
    121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403,
};

constexpr bool is_windows_timeout_code(std::uint32_t code) {
    return std::find(WINDOWS_TIMEOUT_CODES.begin(), WINDOWS_TIMEOUT_CODES.end(), code) != WINDOWS_TIMEOUT_CODES.end();
}

}  // namespace zorvik
