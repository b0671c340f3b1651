#include "look.hpp"

#include "embedded.hpp"

namespace zorvik::config::ui {

namespace {

ImVec4 to_vec4(ImU32 colour) { return ImGui::ColorConvertU32ToFloat4(colour); }

constexpr WidgetVisuals widget(ImU32 fill, float border_width, ImU32 border, ImU32 text) {
    return {fill, border_width, border, text, 6};
}

// The hovered and active borders and the selection are the same in both themes.
constexpr ImU32 HOVERED_BORDER = rgba(240, 96, 32, 179);

}  // namespace

ImU32 Visuals::weak_text() const { return (noninteractive.text & ~IM_COL32_A_MASK) | IM_COL32(0, 0, 0, 153); }

Visuals dark_visuals() {
    Visuals v;
    v.dark = true;
    v.panel_fill = rgb(20, 21, 24);
    v.window_fill = rgb(29, 30, 35);
    v.extreme_bg = rgb(14, 15, 18);
    v.faint_bg = rgb(34, 36, 42);
    v.hyperlink = rgb(240, 96, 32);
    v.selection_fill = ACCENT;
    v.selection_stroke = WHITE;
    v.warn_text = rgb(242, 177, 53);
    v.error_text = rgb(255, 107, 107);
    v.noninteractive = widget(0, 1, rgb(46, 48, 56), rgb(212, 214, 220));
    v.inactive = widget(rgb(43, 45, 53), 0, 0, rgb(228, 230, 234));
    v.hovered = widget(rgb(54, 57, 67), 1, HOVERED_BORDER, rgb(228, 230, 234));
    v.active = widget(rgb(64, 68, 80), 1, ACCENT, rgb(228, 230, 234));
    return v;
}

Visuals light_visuals() {
    Visuals v;
    v.dark = false;
    v.panel_fill = rgb(242, 241, 238);
    v.window_fill = rgb(255, 255, 255);
    v.extreme_bg = rgb(241, 240, 236);
    v.faint_bg = rgb(236, 234, 230);
    v.hyperlink = rgb(201, 74, 18);
    v.selection_fill = ACCENT;
    v.selection_stroke = WHITE;
    v.warn_text = rgb(178, 107, 0);
    v.error_text = rgb(200, 46, 46);
    v.noninteractive = widget(0, 1, rgb(220, 218, 212), rgb(38, 40, 46));
    v.inactive = widget(rgb(232, 230, 225), 0, 0, rgb(26, 28, 33));
    v.hovered = widget(rgb(221, 218, 211), 1, HOVERED_BORDER, rgb(26, 28, 33));
    v.active = widget(rgb(208, 204, 196), 1, ACCENT, rgb(26, 28, 33));
    return v;
}

void edit_style(ImGuiStyle& style, const Visuals& v) {
    style.ItemSpacing = ITEM_SPACING;
    style.FramePadding = BUTTON_PADDING;
    style.WindowPadding = ImVec2(WINDOW_MARGIN, WINDOW_MARGIN);
    style.WindowRounding = v.window_rounding;
    style.FrameRounding = v.inactive.rounding;
    style.PopupRounding = v.inactive.rounding;
    style.GrabRounding = v.inactive.rounding;
    style.ChildRounding = 0;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = to_vec4(v.noninteractive.text);
    c[ImGuiCol_TextDisabled] = to_vec4(v.weak_text());
    c[ImGuiCol_WindowBg] = to_vec4(v.window_fill);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_vec4(v.window_fill);
    c[ImGuiCol_Border] = to_vec4(v.noninteractive.border);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Text fields sit on the extreme background in every state; the hovered and active
    // borders are drawn by the widgets (ImGui has one border colour for all frames).
    c[ImGuiCol_FrameBg] = to_vec4(v.extreme_bg);
    c[ImGuiCol_FrameBgHovered] = to_vec4(v.extreme_bg);
    c[ImGuiCol_FrameBgActive] = to_vec4(v.extreme_bg);
    // The window's title bar is part of the window, as in the rest of the look.
    c[ImGuiCol_TitleBg] = to_vec4(v.window_fill);
    c[ImGuiCol_TitleBgActive] = to_vec4(v.window_fill);
    c[ImGuiCol_TitleBgCollapsed] = to_vec4(v.window_fill);
    c[ImGuiCol_Button] = to_vec4(v.inactive.fill);
    c[ImGuiCol_ButtonHovered] = to_vec4(v.hovered.fill);
    c[ImGuiCol_ButtonActive] = to_vec4(v.active.fill);
    c[ImGuiCol_Header] = to_vec4(v.selection_fill);
    c[ImGuiCol_HeaderHovered] = to_vec4(v.hovered.fill);
    c[ImGuiCol_HeaderActive] = to_vec4(v.active.fill);
    c[ImGuiCol_Separator] = to_vec4(v.noninteractive.border);
    c[ImGuiCol_TextSelectedBg] = to_vec4(v.selection_fill);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = to_vec4(v.faint_bg);
}

Looks make_looks(float scale) {
    Looks looks{{dark_visuals(), ImGuiStyle()}, {light_visuals(), ImGuiStyle()}};
    ImGui::StyleColorsDark(&looks.dark.style);
    ImGui::StyleColorsLight(&looks.light.style);
    for (ThemeLook* look : {&looks.dark, &looks.light}) {
        edit_style(look->style, look->visuals);
        if (scale == 1) continue;
        // From the unscaled style every time: ScaleAllSizes rounds, so scaling a scaled
        // style again would drift.
        look->style.ScaleAllSizes(scale);
        Visuals& v = look->visuals;
        v.window_rounding *= scale;
        for (WidgetVisuals* w : {&v.noninteractive, &v.inactive, &v.hovered, &v.active}) w->rounding *= scale;
    }
    return looks;
}

Theme theme_in_force(ThemePreference preference, std::optional<Theme> system_choice) {
    switch (preference) {
        case ThemePreference::Dark: return Theme::Dark;
        case ThemePreference::Light: return Theme::Light;
        case ThemePreference::System: break;
    }
    return system_choice.value_or(Theme::Dark);
}

ImFont* Fonts::of(TextStyle style) const {
    switch (style) {
        case TextStyle::Heading: return heading;
        case TextStyle::Body: return body;
        case TextStyle::Button: return body;
        case TextStyle::Small: return small;
        case TextStyle::Monospace: return mono;
    }
    return body;
}

Fonts add_fonts(ImFontAtlas& atlas, float scale) {
    // What DejaVu draws of the scripts a network or Bluetooth name may be written in: Latin
    // with its extensions and combining accents, Greek, Cyrillic, Vietnamese; the general
    // punctuation ("•", "…", dashes, quotes) and currency signs; U+FFFD for undecodable text.
    static const ImWchar RANGES[] = {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x0300, 0x036F,  // combining diacritical marks
        0x0370, 0x03FF,  // Greek and Coptic
        0x0400, 0x052F,  // Cyrillic and its supplement
        0x1E00, 0x1EFF,  // Latin Extended Additional
        0x2000, 0x206F,  // general punctuation
        0x20A0, 0x20CF,  // currency symbols
        0xFFFD, 0xFFFD, 0};
    auto add = [&atlas, scale](std::span<const unsigned char> file, float size) {
        size *= scale;
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the bytes are the program's own, never freed
        // ImGui takes a mutable pointer but only reads a font it does not own.
        void* data = const_cast<unsigned char*>(file.data());
        return atlas.AddFontFromMemoryTTF(data, static_cast<int>(file.size()), size, &config,
                                          RANGES);
    };
    Fonts fonts;
    fonts.body = add(FONT_SANS, BODY_SIZE);
    fonts.heading = add(FONT_SANS, HEADING_SIZE);
    fonts.small = add(FONT_SANS, SMALL_SIZE);
    fonts.mono = add(FONT_MONO, MONOSPACE_SIZE);
    fonts.strong = add(FONT_SANS_BOLD, BODY_SIZE);
    fonts.strong_small = add(FONT_SANS_BOLD, CARD_TITLE_SIZE);
    fonts.caption = add(FONT_SANS, HEADER_TITLE_SIZE);
    return fonts;
}

Palette palette_of(const Visuals& v) {
    if (v.dark) {
        return {ACCENT,           rgb(78, 201, 138),         rgb(242, 177, 53),
                rgb(255, 107, 107), v.window_fill,           v.noninteractive.border,
                v.extreme_bg,     rgb(43, 45, 53),           v.weak_text()};
    }
    // The light value fill is its own constant, lighter than the light text-field background.
    return {rgb(201, 74, 18),   rgb(30, 142, 90),       rgb(178, 107, 0),
            rgb(200, 46, 46),   v.window_fill,          v.noninteractive.border,
            rgb(246, 245, 242), rgb(234, 232, 227),     v.weak_text()};
}

}  // namespace zorvik::config::ui
