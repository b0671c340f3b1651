#pragma once

// What the drawing gets from the window shell besides ImGui itself: both looks, the fonts,
// the theme preference (kept with the UI memory in the state file), the system's theme, and
// the shell's side of the frame cycle (the next-frame request).

#include <functional>
#include <optional>

#include "look.hpp"

namespace zorvik::config::ui {

struct Toolkit {
    Looks looks;
    Fonts fonts;
    ThemePreference theme_preference = DEFAULT_THEME_PREFERENCE;
    // Device pixels per logical pixel of the window's monitor; the looks and fonts are made
    // for it (see rescale_toolkit).
    float scale = 1;
    // Asked once per frame while the preference is System; tests answer for the system.
    std::function<std::optional<Theme>()> system_theme = query_system_theme;
    // Set by every frame: the shell draws the next frame within this many milliseconds
    // whether or not input arrives. Absent: only on input.
    std::optional<int> repaint_after_ms;

    // Stores a preference (also one already in force) and marks the UI memory for saving.
    void set_theme_preference(ThemePreference preference);
    // The theme of this frame, and its look.
    Theme theme() const;
    const ThemeLook& look() const { return looks.of(theme()); }
};

// The handle every drawing routine gets: the toolkit, and the values of the style in force
// for this frame.
struct Ui {
    Toolkit& toolkit;
    const Visuals& visuals;
    const Fonts& fonts;
};

}  // namespace zorvik::config::ui
