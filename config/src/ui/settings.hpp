#pragma once

// The toolkit's own state: the window's geometry and the UI memory with the
// theme preference, kept by ImGui's ini handling in one state file under the application id
// in the user's roaming application-data folder. ImGui says when it is due (it changed, at
// most every 30 s: IniSavingRate); the shell writes it then and once more as the window
// closes. The file is read and written by our own calls, which take any name the folder has
// (ImGui's own would open it through the ANSI code page on Windows).

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolkit.hpp"

namespace zorvik::config::ui {

inline constexpr const char* APPLICATION_NAME = "ZORVIK VANTREL configuration";
inline constexpr const char* APPLICATION_ID = "zorvik-vantrel-configuration";
inline constexpr int FIRST_WIDTH = 620;
inline constexpr int FIRST_HEIGHT = 820;
inline constexpr int MIN_WIDTH = 540;
inline constexpr int MIN_HEIGHT = 600;
inline constexpr float AUTO_SAVE_SECONDS = 30;

// The inner size of the program's window in logical pixels (its pixels over the window's
// scale), and where its outer frame was (screen pixels) when it was last seen in its normal,
// not maximised, state.
struct WindowGeometry {
    int width = FIRST_WIDTH;
    int height = FIRST_HEIGHT;
    std::optional<int> x;
    std::optional<int> y;

    bool operator==(const WindowGeometry&) const = default;
};

// A rectangle of the desktop, in screen pixels.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Whether a window whose top-left corner is at x, y and `width` wide can be grabbed there: a
// strip of its top, 32 px high and at least 100 px (or its width) long, lies on one of the
// monitors' work areas. A remembered position that fails this (its monitor was detached, or
// the desktop shrank) is not restored.
bool top_is_visible(int x, int y, int width, std::span<const ScreenRect> work_areas);
// The pixel size of a logical size, and back (rounded).
int to_pixels(int logical, float scale);
int to_logical(int pixels, float scale);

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

// The state file, its folder created: "zorvik-vantrel-configuration/imgui.ini" under the
// roaming application-data folder (FOLDERID_RoamingAppData) on Windows, under $XDG_DATA_HOME
// (or ~/.local/share) on Linux. Absent when that folder is unknown or cannot be made; the
// window then keeps no state.
std::optional<std::filesystem::path> state_file_path();

// The whole file, or nothing when it cannot be read; and writing it whole (false on failure).
std::optional<std::string> read_file(const std::filesystem::path& file);
bool write_file(const std::filesystem::path& file, std::string_view bytes);

// The platform's half: the per-user data folder (absent when unknown), and opening a file by
// its full native name for reading or writing in binary mode (null on failure).
std::optional<std::filesystem::path> app_data_folder();
std::FILE* open_file(const std::filesystem::path& file, bool for_writing);

// Reads the state file into the current context (nothing when there is none yet).
void load_state(const std::optional<std::filesystem::path>& file);
// Writes the state when ImGui says it is due, or always with `now`.
void save_state(const std::optional<std::filesystem::path>& file, bool now = false);

}  // namespace zorvik::config::ui
