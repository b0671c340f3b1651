// Target selection's platform part on Windows: the module's own file name through
// GetModuleHandleExW / GetModuleFileNameW / GetLongPathNameW, the environment variable read
// as UTF-16.

#include <windows.h>

#include "target.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

// An address inside this DLL (or program) for GetModuleHandleExW.
const char MODULE_ANCHOR = 0;

constexpr DWORD MODULE_PATH_UNITS = 1024;

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Valid Unicode: every surrogate is half of a pair.
bool is_valid_utf16(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_high_surrogate(text[i])) {
            if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) return false;
            ++i;
        } else if (is_low_surrogate(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> library_path() {
    HMODULE module = nullptr;
    // 6: look the module up from an address, leave its reference count alone.
    constexpr DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    static_assert(flags == 6);
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&MODULE_ANCHOR), &module)) return std::nullopt;
    wchar_t buf[MODULE_PATH_UNITS];
    const DWORD n = GetModuleFileNameW(module, buf, MODULE_PATH_UNITS);
    // A full buffer means the path may have been cut.
    if (n == 0 || n >= MODULE_PATH_UNITS) return std::nullopt;
    // A host that loaded the library through an 8.3 short path gets that name back here; the
    // file-name word is in the long name.
    wchar_t long_buf[MODULE_PATH_UNITS];
    const DWORD m = GetLongPathNameW(buf, long_buf, MODULE_PATH_UNITS);
    if (m != 0 && m < MODULE_PATH_UNITS) return std::filesystem::path(std::wstring(long_buf, m));
    return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::string> read_environment(const char* name) {
    const std::wstring wide_name = widen(name);
    std::wstring value;
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // The value may change between the calls; try again with the larger size then.
    for (int attempt = 0; attempt < 4 && size != 0; ++attempt) {
        value.assign(size, L'\0');
        const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
        if (n < size) {
            value.resize(n);
            if (!is_valid_utf16(value)) return std::nullopt;
            return narrow(value);
        }
        size = n;
    }
    return std::nullopt;  // absent (or empty, which gives nothing either)
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    return narrow(path.filename().native());
}

}  // namespace zorvik
