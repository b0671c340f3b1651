#include "header.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "frame_cycle.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

namespace {

// The status badge: the pill fill, no border, inner margins 10, 10, 4, 4, corner radius 12.
constexpr Margins BADGE_MARGINS{10, 10, 4, 4};
constexpr float BADGE_ROUNDING = 12;

}  // namespace

std::string port_label(const UsbCandidate& candidate) {
    if (candidate.serial_number) return fmt::format("{}  ({})", candidate.port_name, *candidate.serial_number);
    return candidate.port_name;
}

float brand_row_height(const Ui& ui, const AppState& state) {
    return state.logo ? px(LOGO_HEIGHT) : text_size(ui.fonts.heading, BRAND_WORD).y;
}

void brand_header(const Ui& ui, const AppState& state) {
    Row row(brand_row_height(ui, state));
    if (state.logo && state.logo->height > 0) {
        // 34 px high, as wide as the texture's own aspect ratio makes it.
        const float height = px(LOGO_HEIGHT);
        const ImVec2 size(std::round(static_cast<float>(state.logo->width) * height /
                                     static_cast<float>(state.logo->height)),
                          height);
        row.next(size);
        ImGui::Image(reinterpret_cast<ImTextureID>(state.logo->id), size);
    } else {
        row.next(text_size(ui.fonts.heading, BRAND_WORD));
        label(ui.fonts.heading, ACCENT, BRAND_WORD);
    }
    header_title(ui, row);
}

void header_title(const Ui& ui, Row& row) {
    row.next_right(text_size(ui.fonts.caption, HEADER_TITLE));
    label(ui.fonts.caption, HEADER_TEXT, HEADER_TITLE);
}

void page_scroll(const Ui& ui, AppState& state) {
    // Vertical scrolling only; the area fills the central panel.
    ImGui::BeginChild("page", ImVec2(0, 0), false, ImGuiWindowFlags_None);
    device_page(ui, state);
    ImGui::EndChild();
}

std::string status_text(const AppState& state) {
    if (!state.connected()) return "Not connected";
    return fmt::format("Connected over {}  \u00b7  {}", state.link_is_wifi ? "WiFi" : "USB",
                       state.link_name);
}

void status_badge(const Ui& ui, const AppState& state, const Palette& palette) {
    const ImU32 dot = state.connected() ? palette.ok : palette.weak;
    const Margins margins{px(BADGE_MARGINS.left), px(BADGE_MARGINS.right), px(BADGE_MARGINS.top),
                          px(BADGE_MARGINS.bottom)};
    const ImVec2 dot_size = px(STATUS_DOT_SIZE);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The badge stays clear of the theme switch: a text longer than the room left is cut
    // with an ellipsis.
    const float room = available_width() - theme_switch_width(ui) - spacing - margins.left -
                       dot_size.x - spacing - margins.right;
    const std::string text = fit_text(ui.fonts.small, status_text(state), room);
    const ImVec2 text_extent = text_size(ui.fonts.small, text);
    const float inner_height = std::max(dot_size.y, text_extent.y);
    const ImVec2 badge(margins.left + dot_size.x + spacing + text_extent.x + margins.right,
                       margins.top + inner_height + margins.bottom);

    Row row(std::max(badge.y, px(INTERACT_HEIGHT)));
    row.next(badge);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + badge.x, start.y + badge.y),
                                              palette.pill_fill, px(BADGE_ROUNDING));
    ImGui::SetCursorScreenPos(ImVec2(start.x + margins.left, start.y + margins.top));
    {
        Row inner(inner_height);
        inner.next(dot_size);
        status_dot(ui, dot);
        inner.next(text_extent);
        label(ui.fonts.small, ui.visuals.noninteractive.text, text);
    }
    theme_switch(ui, row, palette.weak);
}

namespace {

struct ThemeOption {
    std::string_view text;
    ThemePreference value;
};
// Right to left: "Dark" at the right edge, so the row reads Theme, System, Light, Dark.
constexpr ThemeOption THEME_OPTIONS[] = {{"Dark", ThemePreference::Dark},
                                         {"Light", ThemePreference::Light},
                                         {"System", ThemePreference::System}};

}  // namespace

float theme_switch_width(const Ui& ui) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    float width = text_size(ui.fonts.small, "Theme").x;
    for (const ThemeOption& option : THEME_OPTIONS) width += spacing + button_size(ui, option.text).x;
    return width;
}

void theme_switch(const Ui& ui, Row& row, ImU32 weak) {
    const ThemePreference current = ui.toolkit.theme_preference;
    for (const ThemeOption& option : THEME_OPTIONS) {
        row.next_right(button_size(ui, option.text));
        if (selectable_button(ui, option.text, current == option.value)) {
            ui.toolkit.set_theme_preference(option.value);
        }
    }
    row.next_right(text_size(ui.fonts.small, "Theme"));
    label(ui.fonts.small, weak, "Theme");
}

}  // namespace zorvik::config::ui
