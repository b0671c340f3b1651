#include <windows.h>

#include <fmt/format.h>

#include "os_error.hpp"
#include "wide.hpp"

namespace zorvik {

std::string os_error_text(int code) {
    wchar_t buf[512];
    // US English first: the texts of the library are English, and a message in the user's
    // language would be cut at 79 bytes wherever that falls in its UTF-8. Windows without the
    // English messages has only its own, so then the default order of languages.
    const auto format = [&](DWORD language) {
        return FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                              static_cast<DWORD>(code), language, buf, static_cast<DWORD>(std::size(buf)), nullptr);
    };
    DWORD n = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    if (n == 0) n = format(0);
    std::string message;
    if (n == 0) {
        message = fmt::format("Unknown error {}", code);
    } else {
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
        message = narrow(std::wstring_view(buf, n));
    }
    return fmt::format("{} (os error {})", message, code);
}

int last_os_error() { return static_cast<int>(GetLastError()); }

}  // namespace zorvik
