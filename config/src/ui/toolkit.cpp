#include "toolkit.hpp"

#include "imgui_internal.h"  // MarkIniSettingsDirty

namespace zorvik::config::ui {

void Toolkit::set_theme_preference(ThemePreference preference) {
    theme_preference = preference;
    // The preference is part of the UI memory in the state file.
    if (ImGui::GetCurrentContext() != nullptr) ImGui::MarkIniSettingsDirty();
}

Theme Toolkit::theme() const {
    if (theme_preference != ThemePreference::System) return theme_in_force(theme_preference, std::nullopt);
    return theme_in_force(theme_preference, system_theme ? system_theme() : std::nullopt);
}

}  // namespace zorvik::config::ui
