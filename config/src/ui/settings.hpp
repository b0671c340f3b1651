#pragma once

// The toolkit's own state: the window's geometry and the UI memory with the
// theme preference, kept by ImGui's ini handling in one state file under the application id
// in the user's roaming application-data folder. ImGui saves it when it changed, at most
// every 30 s (IniSavingRate), and when its context is destroyed as the window closes.

#include <optional>
#include <string>

#include "toolkit.hpp"

namespace zorvik::config::ui {

inline constexpr const char* APPLICATION_NAME = "ZORVIK VANTREL configuration";
inline constexpr const char* APPLICATION_ID = "zorvik-vantrel-configuration";
inline constexpr int FIRST_WIDTH = 620;
inline constexpr int FIRST_HEIGHT = 820;
inline constexpr int MIN_WIDTH = 540;
inline constexpr int MIN_HEIGHT = 600;
inline constexpr float AUTO_SAVE_SECONDS = 30;

// The inner size of the program's window, and where it was when it was last seen.
struct WindowGeometry {
    int width = FIRST_WIDTH;
    int height = FIRST_HEIGHT;
    std::optional<int> x;
    std::optional<int> y;

    bool operator==(const WindowGeometry&) const = default;
};

// What the state file holds besides ImGui's own entries.
struct ShellMemory {
    WindowGeometry window;
    Toolkit* toolkit = nullptr;  // its theme preference is read and written with the file
};

// Registers the "[Zorvik][Window]" entry with the current ImGui context. `memory` must
// outlive the context (its last save runs when the context is destroyed).
void register_state_entry(ShellMemory& memory);

// Stores a geometry the window now has, marking the state for the next save when it changed.
void remember_geometry(ShellMemory& memory, const WindowGeometry& geometry);

// The state file, UTF-8, its folder created: "zorvik-vantrel-configuration/imgui.ini" under
// %APPDATA% on Windows, under $XDG_DATA_HOME (or ~/.local/share) on Linux. Absent when that
// folder is unknown or cannot be made; the window then keeps no state.
std::optional<std::string> state_file_path();

}  // namespace zorvik::config::ui
