#include "settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "imgui_internal.h"

namespace zorvik::config::ui {

namespace {

constexpr const char* ENTRY_TYPE = "Zorvik";
constexpr const char* ENTRY_NAME = "Window";

const char* preference_name(ThemePreference preference) {
    switch (preference) {
        case ThemePreference::Dark: return "Dark";
        case ThemePreference::Light: return "Light";
        case ThemePreference::System: break;
    }
    return "System";
}

ShellMemory& memory_of(ImGuiSettingsHandler* handler) {
    return *static_cast<ShellMemory*>(handler->UserData);
}

void* read_open(ImGuiContext*, ImGuiSettingsHandler* handler, const char* name) {
    return std::strcmp(name, ENTRY_NAME) == 0 ? &memory_of(handler) : nullptr;
}

void read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
    auto& memory = *static_cast<ShellMemory*>(entry);
    int a = 0;
    int b = 0;
    if (std::sscanf(line, "Size=%d,%d", &a, &b) == 2) {
        // A size below the minimum (a hand-edited file) is not restored.
        if (a >= MIN_WIDTH && b >= MIN_HEIGHT) {
            memory.window.width = a;
            memory.window.height = b;
        }
    } else if (std::sscanf(line, "Pos=%d,%d", &a, &b) == 2) {
        memory.window.x = a;
        memory.window.y = b;
    } else if (memory.toolkit != nullptr) {
        const std::string_view text(line);
        for (ThemePreference p : {ThemePreference::Dark, ThemePreference::Light, ThemePreference::System}) {
            if (text == std::string("Theme=") + preference_name(p)) memory.toolkit->theme_preference = p;
        }
    }
}

void write_all(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
    const ShellMemory& memory = memory_of(handler);
    out->appendf("[%s][%s]\n", ENTRY_TYPE, ENTRY_NAME);
    out->appendf("Size=%d,%d\n", memory.window.width, memory.window.height);
    if (memory.window.x && memory.window.y) out->appendf("Pos=%d,%d\n", *memory.window.x, *memory.window.y);
    if (memory.toolkit != nullptr) out->appendf("Theme=%s\n", preference_name(memory.toolkit->theme_preference));
    out->append("\n");
}

}  // namespace

void register_state_entry(ShellMemory& memory) {
    ImGuiSettingsHandler handler;
    handler.TypeName = ENTRY_TYPE;
    handler.TypeHash = ImHashStr(ENTRY_TYPE);
    handler.ReadOpenFn = read_open;
    handler.ReadLineFn = read_line;
    handler.WriteAllFn = write_all;
    handler.UserData = &memory;
    GImGui->SettingsHandlers.push_back(handler);
    ImGui::GetIO().IniSavingRate = AUTO_SAVE_SECONDS;
}

bool top_is_visible(int x, int y, int width, std::span<const ScreenRect> work_areas) {
    constexpr int GRAB_HEIGHT = 32;
    const int needed = std::min(width, 100);
    for (const ScreenRect& area : work_areas) {
        const int left = std::max(x, area.x);
        const int right = std::min(x + width, area.x + area.width);
        if (right - left >= needed && y >= area.y && y + GRAB_HEIGHT <= area.y + area.height) return true;
    }
    return false;
}

int to_pixels(int logical, float scale) { return static_cast<int>(std::lround(static_cast<float>(logical) * scale)); }

int to_logical(int pixels, float scale) { return static_cast<int>(std::lround(static_cast<float>(pixels) / scale)); }

void load_state(const std::optional<std::filesystem::path>& file) {
    if (!file) return;
    if (const auto bytes = read_file(*file)) ImGui::LoadIniSettingsFromMemory(bytes->data(), bytes->size());
}

void save_state(const std::optional<std::filesystem::path>& file, bool now) {
    ImGuiIO& io = ImGui::GetIO();
    if (!now && !io.WantSaveIniSettings) return;
    io.WantSaveIniSettings = false;
    if (!file) return;
    std::size_t size = 0;
    const char* bytes = ImGui::SaveIniSettingsToMemory(&size);
    // A failed write is tried again at the next change.
    write_file(*file, std::string_view(bytes, size));
}

void remember_geometry(ShellMemory& memory, const WindowGeometry& geometry) {
    if (memory.window == geometry) return;
    memory.window = geometry;
    ImGui::MarkIniSettingsDirty();
}

}  // namespace zorvik::config::ui
