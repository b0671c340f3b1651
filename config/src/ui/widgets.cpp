#include "widgets.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#ifdef IMGUI_ENABLE_TEST_ENGINE
#include "imgui_internal.h"
#endif

namespace zorvik::config::ui {

namespace {

ImVec4 to_vec4(ImU32 colour) { return ImGui::ColorConvertU32ToFloat4(colour); }

// ImGui reports the label of every interactive item to its test engine; plain texts have no
// id, so the drawing reports them itself, and a headless test sees every text on the page.
void report_text([[maybe_unused]] std::string_view text) {
#ifdef IMGUI_ENABLE_TEST_ENGINE
    ImGuiContext& g = *GImGui;
    const std::string copy(text);
    IMGUI_TEST_ENGINE_ITEM_INFO(0, copy.c_str(), ImGuiItemStatusFlags_None);
#endif
}

}  // namespace

void report_item([[maybe_unused]] ImGuiID id, [[maybe_unused]] std::string_view label) {
#ifdef IMGUI_ENABLE_TEST_ENGINE
    ImGuiContext& g = *GImGui;
    const std::string copy(label);
    IMGUI_TEST_ENGINE_ITEM_INFO(id, copy.c_str(), ImGuiItemStatusFlags_None);
#endif
}

namespace {

// A fixed-size frame around one label: fill, optional border, then the text at the margins.
void boxed_label(ImFont* font, ImU32 text_colour, std::string_view text, const FrameStyle& frame) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 inner = text_size(font, text);
    const ImVec2 size(inner.x + frame.inner.left + frame.inner.right,
                      inner.y + frame.inner.top + frame.inner.bottom);
    const ImVec2 end(start.x + size.x, start.y + size.y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(start, end, ImGui::GetColorU32(to_vec4(frame.fill)), frame.rounding);
    if (frame.border_width > 0) {
        draw->AddRect(start, end, ImGui::GetColorU32(to_vec4(frame.border)), frame.rounding, 0,
                      frame.border_width);
    }
    ImGui::SetCursorScreenPos(ImVec2(start.x + frame.inner.left, start.y + frame.inner.top));
    label(font, text_colour, text);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(size);
}

FrameStyle tag_pill_frame(const Palette& palette) {
    return {palette.pill_fill, 0, 0, {px(8), px(8), px(2), px(2)}, px(10)};
}

FrameStyle value_box_frame(const Visuals& visuals, const Palette& palette) {
    return {palette.value_fill, 1, visuals.noninteractive.border, {px(8), px(8), px(3), px(3)}, px(6)};
}

ImVec2 boxed_size(ImFont* font, std::string_view text, const Margins& m) {
    const ImVec2 inner = text_size(font, text);
    return {inner.x + m.left + m.right, inner.y + m.top + m.bottom};
}

}  // namespace

FrameStyle section_card_frame(const Palette& palette) {
    return {palette.card_fill, 1, palette.card_border, {px(14), px(14), px(12), px(12)}, px(10)};
}

FrameStyle brand_panel_frame() { return {BRAND_FILL, 0, 0, {px(16), px(16), px(10), px(10)}, 0}; }

ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width) {
    font = font != nullptr ? font : ImGui::GetFont();
    ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, wrap_width, text.data(),
                                      text.data() + text.size());
    // Rounded up to whole pixels, as ImGui's own items measure their text.
    size.x = std::floor(size.x + 0.99999f);
    return size;
}

std::string fit_text(ImFont* font, std::string_view text, float width) {
    if (text_size(font, text).x <= width) return std::string(text);
    constexpr std::string_view ELLIPSIS = "\u2026";
    std::size_t end = text.size();
    while (end > 0) {
        // Back to the start of the previous UTF-8 sequence.
        do {
            --end;
        } while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
        std::string cut(text.substr(0, end));
        // No space left dangling before the ellipsis.
        while (!cut.empty() && cut.back() == ' ') cut.pop_back();
        cut += ELLIPSIS;
        if (text_size(font, cut).x <= width) return cut;
    }
    return std::string(ELLIPSIS);
}

void label(ImFont* font, ImU32 colour, std::string_view text) {
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    report_text(text);
}

void wrapped_label(ImFont* font, ImU32 colour, std::string_view text, float wrap_width) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    label(font, colour, text);
    ImGui::PopTextWrapPos();
}

ImVec2 button_size(const Ui& ui, std::string_view text, ImFont* font) {
    const ImVec2 inner = text_size(font != nullptr ? font : ui.fonts.body, text);
    return {inner.x + 2 * px(BUTTON_PADDING.x),
            std::max(px(INTERACT_HEIGHT), inner.y + 2 * px(BUTTON_PADDING.y))};
}

void state_border(const Ui& ui) {
    const WidgetVisuals* state = nullptr;
    if (ImGui::IsItemActive()) {
        state = &ui.visuals.active;
    } else if (ImGui::IsItemHovered()) {
        state = &ui.visuals.hovered;
    }
    if (state == nullptr || state->border_width <= 0) return;
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        ImGui::GetColorU32(to_vec4(state->border)),
                                        state->rounding, 0, state->border_width);
}

bool button(const Ui& ui, std::string_view text) {
    ImGui::PushFont(ui.fonts.body);
    ImGui::PushStyleColor(ImGuiCol_Text, ui.visuals.inactive.text);
    const bool clicked = ImGui::Button(std::string(text).c_str(), button_size(ui, text));
    ImGui::PopStyleColor();
    ImGui::PopFont();
    state_border(ui);
    return clicked;
}

bool selectable_button(const Ui& ui, std::string_view text, bool selected) {
    ImGui::PushFont(ui.fonts.body);
    ImGui::PushStyleColor(ImGuiCol_Text,
                          selected ? ui.visuals.selection_stroke : ui.visuals.inactive.text);
    // At rest only a selected label has a fill.
    ImGui::PushStyleColor(ImGuiCol_Button, selected ? ui.visuals.selection_fill : 0);
    if (selected) ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui.visuals.selection_fill);
    const bool clicked = ImGui::Button(std::string(text).c_str(), button_size(ui, text));
    ImGui::PopStyleColor(selected ? 3 : 2);
    ImGui::PopFont();
    state_border(ui);
    return clicked;
}

void status_dot(const Ui&, ImU32 colour) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const ImVec2 size = px(STATUS_DOT_SIZE);
    ImGui::Dummy(size);
    const ImVec2 centre(start.x + size.x / 2, start.y + size.y / 2);
    ImGui::GetWindowDrawList()->AddCircleFilled(centre, size.x / 2, colour, 16);
}

ImVec2 hint_label_size(const Ui& ui, std::string_view text) { return text_size(ui.fonts.body, text); }

void hint_label(const Ui& ui, std::string_view text) {
    label(ui.fonts.body, palette_of(ui.visuals).weak, text);
}

ImVec2 tag_pill_size(const Ui& ui, std::string_view text) {
    return boxed_size(ui.fonts.small, text, tag_pill_frame(palette_of(ui.visuals)).inner);
}

void tag_pill(const Ui& ui, std::string_view text) {
    boxed_label(ui.fonts.small, ui.visuals.noninteractive.text, text,
                tag_pill_frame(palette_of(ui.visuals)));
}

ImVec2 value_box_size(const Ui& ui, std::string_view text) {
    const Palette palette = palette_of(ui.visuals);
    return boxed_size(ui.fonts.mono, text, value_box_frame(ui.visuals, palette).inner);
}

void value_box(const Ui& ui, std::string_view text) {
    boxed_label(ui.fonts.mono, ui.visuals.noninteractive.text, text,
                value_box_frame(ui.visuals, palette_of(ui.visuals)));
}

bool accent_button(const Ui& ui, std::string_view text) {
    ImGui::PushFont(ui.fonts.strong);
    ImGui::PushStyleColor(ImGuiCol_Text, WHITE);
    ImGui::PushStyleColor(ImGuiCol_Button, ACCENT);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ACCENT);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ACCENT);
    const bool clicked =
        ImGui::Button(std::string(text).c_str(), button_size(ui, text, ui.fonts.strong));
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return clicked;
}

bool danger_button(const Ui& ui, bool enabled, std::string_view text) {
    const ImU32 danger = palette_of(ui.visuals).danger;
    ImGui::BeginDisabled(!enabled);
    ImGui::PushFont(ui.fonts.body);
    ImGui::PushStyleColor(ImGuiCol_Text, danger);
    ImGui::PushStyleColor(ImGuiCol_Border, danger);
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    const bool clicked = ImGui::Button(std::string(text).c_str(), button_size(ui, text));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(3);
    ImGui::PopFont();
    ImGui::EndDisabled();
    return clicked && enabled;
}

std::string secret_mask(std::string_view text) {
    // The texts are UTF-8: every byte that does not continue a sequence starts a scalar.
    const auto scalars = std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    std::string mask;
    for (std::ptrdiff_t i = 0; i < scalars; ++i) mask += "\u2022";
    return mask;
}

void secret_field(const Ui& ui, Row& row, std::string_view text, bool& show) {
    ImGui::PushID(&show);
    const std::string shown = show ? std::string(text) : secret_mask(text);
    row.next(value_box_size(ui, shown));
    value_box(ui, shown);
    const std::string_view toggle = show ? "Hide" : "Show";
    row.next(button_size(ui, toggle));
    // The box above is already drawn, so the flip shows from the next frame.
    if (button(ui, toggle)) show = !show;
    row.next(button_size(ui, "Copy"));
    if (button(ui, "Copy")) ImGui::SetClipboardText(std::string(text).c_str());
    ImGui::PopID();
}

void dialog_body(const Ui& ui, std::string_view text, const std::function<void(Row&)>& buttons) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = px(DIALOG_WIDTH);
    const ImVec2 wrapped = text_size(ui.fonts.body, text, width);
    wrapped_label(ui.fonts.body, ui.visuals.noninteractive.text, text, width);
    add_space(10);
    const AreaScope area(start.x + std::min(width, std::max(wrapped.x, 1.0f)));
    Row row(px(INTERACT_HEIGHT));
    buttons(row);
}

void card_title_row(const Ui& ui, std::string_view title, ImU32 accent,
                    const std::function<void(Row&)>& extras, float extras_height) {
    const ImVec2 title_size = text_size(ui.fonts.strong_small, title);
    Row row(std::max(title_size.y, extras ? extras_height : 0.0f));
    row.next(title_size);
    label(ui.fonts.strong_small, accent, title);
    if (extras) extras(row);
}

}  // namespace zorvik::config::ui
