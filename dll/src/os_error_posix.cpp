#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "os_error.hpp"

namespace zorvik {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns its text (maybe not in buf); the XSI one fills buf.
    auto message = [&](auto result) -> const char* {
        if constexpr (std::is_same_v<decltype(result), int>) {
            return result == 0 ? buf : "Unknown error";
        } else {
            return result;
        }
    };
    return fmt::format("{} (os error {})", message(strerror_r(code, buf, sizeof buf)), code);
}

int last_os_error() { return errno; }

}  // namespace zorvik
