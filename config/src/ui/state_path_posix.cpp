#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "settings.hpp"

namespace zorvik::config::ui {

// The XDG data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::optional<std::string> state_file_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else if (home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    const std::filesystem::path folder = base / APPLICATION_ID;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    return (folder / "imgui.ini").string();
}

}  // namespace zorvik::config::ui
