#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "settings.hpp"

namespace zorvik::config::ui {

// The XDG data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::filesystem::path> app_data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

std::FILE* open_file(const std::filesystem::path& file, bool for_writing) {
    return std::fopen(file.c_str(), for_writing ? "wb" : "rb");
}

}  // namespace zorvik::config::ui
