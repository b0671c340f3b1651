#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "settings.hpp"

namespace zorvik::config::ui {

namespace {

// ImGui opens its file through a UTF-8 name.
std::string to_utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(),
                            size, nullptr, nullptr);
    }
    return out;
}

}  // namespace

// The roaming application-data folder of the user, %APPDATA%.
std::optional<std::string> state_file_path() {
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata == nullptr || appdata[0] == L'\0') return std::nullopt;
    const std::filesystem::path folder = std::filesystem::path(appdata) / APPLICATION_ID;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    return to_utf8((folder / L"imgui.ini").wstring());
}

}  // namespace zorvik::config::ui
