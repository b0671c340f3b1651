#include <windows.h>

#include "look.hpp"

namespace zorvik::config::ui {

// Windows keeps the apps' light or dark choice of Settings > Personalisation > Colours here;
// without the value (older Windows, Wine) the system tells nothing.
std::optional<Theme> query_system_theme() {
    DWORD light = 0;
    DWORD size = sizeof light;
    const LSTATUS status = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    if (status != ERROR_SUCCESS) return std::nullopt;
    return light != 0 ? Theme::Light : Theme::Dark;
}

}  // namespace zorvik::config::ui
