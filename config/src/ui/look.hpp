#pragma once

// The visual language of the window: the values that start-up writes into the
// dark and the light style, the fonts of the text styles, and the Palette that the page picks
// every frame. ImGui's style has no slot for some of them (panel fill, weak text, warning and
// error text, per-state borders), so each theme keeps its Visuals beside its ImGuiStyle and
// the widgets read them from there.

#include <cstdint>
#include <optional>

#include "imgui.h"

namespace zorvik::config::ui {

enum class Theme : std::uint8_t { Dark, Light };

// The theme preference of the status row's switch, stored with the UI memory.
enum class ThemePreference : std::uint8_t { Dark, Light, System };
inline constexpr ThemePreference DEFAULT_THEME_PREFERENCE = ThemePreference::System;

// The operating system's choice, when it tells one. Windows: the AppsUseLightTheme value of
// the user's Personalize key. Linux: nothing is read (there is no setting common to every
// desktop without linking a desktop library), so "System" means the dark theme there.
std::optional<Theme> query_system_theme();
// The theme in force for a preference; an unknown system choice is the dark theme.
Theme theme_in_force(ThemePreference preference, std::optional<Theme> system_choice);

// Colours are packed as ImGui packs them (IM_COL32: red in the low byte).
constexpr ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
// ImGui blends straight alpha, so a translucent colour given premultiplied is
// kept as its opaque colour with the alpha: RGBA(168,67,22,179) is RGB(240,96,32) at 70 %.
constexpr ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

inline constexpr ImU32 ACCENT = rgb(240, 96, 32);
inline constexpr ImU32 WHITE = rgb(255, 255, 255);
inline constexpr ImU32 BRAND_FILL = rgb(23, 24, 28);
inline constexpr ImU32 HEADER_TEXT = rgb(142, 146, 156);

// What one widget state looks like.
struct WidgetVisuals {
    ImU32 fill = 0;        // both background fills
    float border_width = 0;
    ImU32 border = 0;
    ImU32 text = 0;
    float rounding = 6;
};

// Every value of the look's tables for one theme.
struct Visuals {
    bool dark = true;
    ImU32 panel_fill = 0;
    ImU32 window_fill = 0;
    float window_rounding = 10;
    ImU32 extreme_bg = 0;  // text fields
    ImU32 faint_bg = 0;    // striped rows
    ImU32 hyperlink = 0;
    ImU32 selection_fill = 0;
    float selection_stroke_width = 1;
    ImU32 selection_stroke = 0;
    ImU32 warn_text = 0;
    ImU32 error_text = 0;
    WidgetVisuals noninteractive;  // labels, separators; its text is the normal text colour
    WidgetVisuals inactive;
    WidgetVisuals hovered;
    WidgetVisuals active;

    // The normal text colour at 60 % opacity: premultiplied, every channel (alpha too) times
    // 0.6; straight, as ImGui keeps it, the same colour with alpha 153.
    ImU32 weak_text() const;
};

Visuals dark_visuals();
Visuals light_visuals();

// Spacing of both themes.
inline const ImVec2 ITEM_SPACING{8, 6};
inline const ImVec2 BUTTON_PADDING{12, 5};
inline constexpr float INTERACT_HEIGHT = 26;
inline constexpr float WINDOW_MARGIN = 14;

// One theme: its values and ImGui's style made from them.
struct ThemeLook {
    Visuals visuals;
    ImGuiStyle style;
};

// Both themes, edited once at start-up.
struct Looks {
    ThemeLook dark;
    ThemeLook light;

    const ThemeLook& of(Theme theme) const { return theme == Theme::Dark ? dark : light; }
};

// Writes the values of one theme into a style that starts as ImGui's own for that theme.
void edit_style(ImGuiStyle& style, const Visuals& visuals);
// Both themes: ImGui's dark and light styles, each edited, then every size of the style and
// the radii of the visuals multiplied by the window's scale (the border widths stay).
Looks make_looks(float scale = 1);

// The five text styles, and the sizes the cards ask for besides.
enum class TextStyle : std::uint8_t { Heading, Body, Button, Small, Monospace };
inline constexpr float HEADING_SIZE = 22;
inline constexpr float BODY_SIZE = 14;
inline constexpr float BUTTON_SIZE = 14;
inline constexpr float SMALL_SIZE = 12;
inline constexpr float MONOSPACE_SIZE = 13.5f;
inline constexpr float CARD_TITLE_SIZE = 12;
inline constexpr float HEADER_TITLE_SIZE = 12.5f;

struct Fonts {
    ImFont* heading = nullptr;       // DejaVu Sans 22
    ImFont* body = nullptr;          // DejaVu Sans 14, also the Button style
    ImFont* small = nullptr;         // DejaVu Sans 12
    ImFont* mono = nullptr;          // DejaVu Sans Mono 13.5
    ImFont* strong = nullptr;        // DejaVu Sans Bold 14: strong text
    ImFont* strong_small = nullptr;  // DejaVu Sans Bold 12: card titles
    ImFont* caption = nullptr;       // DejaVu Sans 12.5: the header title

    ImFont* of(TextStyle style) const;
};

// Adds the fonts to the atlas (the first, Body, becomes ImGui's default) from the embedded
// DejaVu files, rasterised at their sizes times the window's scale, with the glyphs of the
// Latin, Greek and Cyrillic scripts and the punctuation the texts use ("•", "…", "·").
// The atlas is built by the renderer (or by a test) afterwards.
Fonts add_fonts(ImFontAtlas& atlas, float scale = 1);

// The colours of one frame of the page, chosen by the dark flag of the style in force.
struct Palette {
    ImU32 accent;
    ImU32 ok;
    ImU32 warn;
    ImU32 danger;
    ImU32 card_fill;
    ImU32 card_border;
    ImU32 value_fill;
    ImU32 pill_fill;
    ImU32 weak;
};
Palette palette_of(const Visuals& visuals);

}  // namespace zorvik::config::ui
