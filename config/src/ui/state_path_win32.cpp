#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>

#include "settings.hpp"

namespace zorvik::config::ui {

// The user's roaming application-data folder, asked of the shell as a wide string: the
// environment of a main() program on msvcrt loses the characters outside the ANSI code page.
std::optional<std::filesystem::path> app_data_folder() {
    PWSTR appdata = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &appdata);
    std::filesystem::path base;
    if (SUCCEEDED(found) && appdata != nullptr) base = appdata;
    CoTaskMemFree(appdata);
    if (base.empty()) return std::nullopt;
    return base;
}

// By the wide name: fopen would read the name in the ANSI code page.
std::FILE* open_file(const std::filesystem::path& file, bool for_writing) {
    return _wfopen(file.c_str(), for_writing ? L"wb" : L"rb");
}

}  // namespace zorvik::config::ui
