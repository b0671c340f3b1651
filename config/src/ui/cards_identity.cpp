// The IDENTITY and MODE cards.

#include "cards_identity.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "layout.hpp"
#include "reply_data.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

namespace {

// Both grid constants are unscaled: begin_grid passes them through px() at use, so the label
// column's floor and the cell gaps follow the UI scale.
constexpr float GRID_MIN_COLUMN = 100;
const ImVec2 GRID_SPACING{18, 8};

}  // namespace

// Walks PROTOCOL_NAMES rather than the mask, so bits outside the table are ignored. A mask of 5
// gives {"CAN", "ISO 15765"}, and a mask of 0 gives an empty vector.
std::vector<std::string_view> protocol_names(std::uint32_t mask) {
    std::vector<std::string_view> names;
    for (const ProtocolName& p : PROTOCOL_NAMES) {
        if ((mask & p.bit) != 0) names.push_back(p.name);
    }
    return names;
}

// Formats to one decimal after dividing by 1000: 12345 mV becomes "12.3 V", and 13800 becomes
// "13.8 V".
std::string supply_text(std::uint32_t millivolts) {
    return fmt::format("{:.1f} V", static_cast<float>(millivolts) / 1000.0f);
}

bool begin_grid(const Ui& ui, const char* id, const std::vector<std::string_view>& labels) {
    // The label column starts at the scaled minimum and grows to the widest label, so a long label
    // such as "Vehicle supply" widens it past 100.
    float label_width = px(GRID_MIN_COLUMN);
    for (std::string_view l : labels) label_width = std::max(label_width, hint_label_size(ui, l).x);
    // ImGui pads each cell on both sides: half the spacing each, and no outer padding.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(px(GRID_SPACING.x / 2), px(GRID_SPACING.y / 2)));
    // BeginTable reads the cell padding when the table opens, so the pushed padding only has to
    // cover this call and can be popped at once.
    const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit |
                                                   ImGuiTableFlags_NoPadOuterX,
                                        ImVec2(available_width(), 0));
    ImGui::PopStyleVar();
    // When BeginTable fails, end_grid must not be called; that is why callers only end the grid
    // inside their if.
    if (!open) return false;
    // The label column is fixed at the measured width and the value column stretches over the rest
    // of the available width.
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_width);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    return true;
}

void grid_label(const Ui& ui, std::string_view text, float value_height) {
    // With a 26-high value and a 16-high label, the offset is 5. A label taller than its value
    // gives a negative offset and is left where it is.
    const float offset = (value_height - hint_label_size(ui, text).y) / 2;
    if (offset > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    hint_label(ui, text);
}

void end_grid() { ImGui::EndTable(); }

// The height is only the text height, because ImGui's SmallButton draws with no vertical frame
// padding; only the horizontal padding is added on both sides.
ImVec2 small_button_size(const Ui& ui, std::string_view text) {
    const ImVec2 inner = text_size(ui.fonts.body, text);
    return {inner.x + 2 * ImGui::GetStyle().FramePadding.x, inner.y};
}

// The button is drawn either way so that the layout stays the same, and a click counts only while
// enabled.
bool small_button(const Ui& ui, bool enabled, std::string_view text) {
    ImGui::BeginDisabled(!enabled);
    ImGui::PushFont(ui.fonts.body);
    ImGui::PushStyleColor(ImGuiCol_Text, ui.visuals.inactive.text);
    const bool clicked = ImGui::SmallButton(std::string(text).c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::EndDisabled();
    return clicked && enabled;
}

// Only ever sets the flag to true; nothing here sets it back to false.
void refresh_button(const Ui& ui, bool connected, bool& refresh_requested) {
    if (small_button(ui, connected, "Refresh")) refresh_requested = true;
}

void identity_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
                   bool& refresh_requested, const std::optional<Identity>& identity) {
    // The size is measured first so that the title row can reserve the button's place at its right
    // edge and take its height.
    card_title_row_with_small_button(ui, title, palette, "Refresh",
                                     [&] { refresh_button(ui, connected, refresh_requested); });
    add_space(6);
    if (!identity) {
        // Also while connected: the identity read of every refresh so far failed.
        label(ui.fonts.body, palette.weak, connected ? READING_HINT : IDENTITY_HINT);
        return;
    }
    // These labels size the label column, so they need to match the rows that identity_grid draws.
    if (begin_grid(ui, "identity",
                   {"Serial", "Firmware", "Protocols", "Vehicle supply", "Provisioning"})) {
        identity_grid(ui, *identity, palette);
        end_grid();
    }
}

namespace {

// Pills left to right, wrapping to a further line where the next one would pass the edge.
void pill_row(const Ui& ui, const std::vector<std::string>& texts) {
    // The width is taken once, before any pill is placed, and every line is measured against that
    // full width.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float width = available_width();
    std::size_t first = 0;
    while (first < texts.size()) {
        // One line: at least one pill, then as many more as fit.
        std::size_t end = first + 1;
        float used = tag_pill_size(ui, texts[first]).x;
        float height = tag_pill_size(ui, texts[first]).y;
        while (end < texts.size() && used + spacing + tag_pill_size(ui, texts[end]).x <= width) {
            used += spacing + tag_pill_size(ui, texts[end]).x;
            height = std::max(height, tag_pill_size(ui, texts[end]).y);
            ++end;
        }
        // The row is as high as the tallest pill on its line.
        Row row(height);
        for (std::size_t i = first; i < end; ++i) {
            row.next(tag_pill_size(ui, texts[i]));
            tag_pill(ui, texts[i]);
        }
        first = end;
    }
}

// A status dot, a text after it and a note after that; the last text wraps at the edge, and
// the dot stays level with its first line.
void dot_row(const Ui& ui, ImU32 dot, ImFont* font, ImU32 colour, std::string_view text,
             ImFont* note_font = nullptr, ImU32 note_colour = 0, std::string_view note = {}) {
    // Without a note, the text wraps in the room after the dot. With a note, the text stays on one
    // line and the note wraps in whatever room is left.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 dot_size = px(STATUS_DOT_SIZE);
    const ImVec2 size = note.empty() ? text_size(font, text, std::max(1.0f, available_width() - dot_size.x - spacing))
                                     : text_size(font, text);
    const float note_wrap = std::max(1.0f, available_width() - dot_size.x - size.x - 2 * spacing);
    const ImVec2 note_size = note.empty() ? ImVec2(0, 0) : text_size(note_font, note, note_wrap);
    // line is the first line's height: the tallest of the dot, the text font and the note font.
    const float line = std::max({dot_size.y, font->FontSize, note.empty() ? 0.0f : note_font->FontSize});
    const float height = std::max({line, size.y, note_size.y});
    const ImVec2 start = ImGui::GetCursorScreenPos();
    Row row(height);
    // Each piece placed as the row places it, then raised to the first line.
    auto first_line = [&](float item_height) {
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x,
                                         start.y + std::floor((line - std::min(item_height, line)) * 0.5f)));
    };
    row.next(dot_size);
    first_line(dot_size.y);
    status_dot(ui, dot);
    row.next(size);
    first_line(font->FontSize);
    wrapped_label(font, colour, text, size.x);
    if (!note.empty()) {
        row.next(note_size);
        first_line(note_font->FontSize);
        wrapped_label(note_font, note_colour, note, note_wrap);
    }
}

}  // namespace

// The rows come in the same order as the labels that identity_card passes to begin_grid.
void identity_grid(const Ui& ui, const Identity& identity, const Palette& palette) {
    grid_row(ui, "Serial", [&] { value_box(ui, identity.serial); });
    grid_row(ui, "Firmware", [&] { firmware_value(ui, identity); });
    grid_row(ui, "Protocols", [&] { protocols_value(ui, identity); });
    grid_row(ui, "Vehicle supply", [&] { vehicle_supply_value(ui, identity, palette); });
    grid_row(ui, "Provisioning", [&] { provisioning_value(ui, identity, palette); });
}

void firmware_value(const Ui& ui, const Identity& identity) {
    pill_row(ui, {fmt::format("ESP {}", version_text(identity.esp_fw)),
                  fmt::format("STM32 {}", version_text(identity.stm32_fw)),
                  fmt::format("hw rev {}", identity.hw_rev)});
}

void protocols_value(const Ui& ui, const Identity& identity) {
    std::vector<std::string> names;
    for (std::string_view n : protocol_names(identity.protocols)) names.emplace_back(n);
    // A mask with no bit from the table still shows one pill, NONE_REPORTED, rather than an empty
    // cell.
    if (names.empty()) names.emplace_back(NONE_REPORTED);
    pill_row(ui, names);
}

void vehicle_supply_value(const Ui& ui, const Identity& identity, const Palette& palette) {
    const ImU32 text = ui.visuals.noninteractive.text;
    // Zero millivolts is shown as "not read" instead of "0.0 V". The Row gives grid_row one item
    // whose height centres the label.
    if (identity.vehicle_mv == 0) {
        Row row(text_size(ui.fonts.body, "not read").y);
        row.next(text_size(ui.fonts.body, "not read"));
        label(ui.fonts.body, palette.weak, "not read");
    } else if (identity.vehicle_mv < LOW_SUPPLY_MV) {
        // The threshold is on the millivolts: 5999 reads 6.0 V and still warns.
        dot_row(ui, palette.warn, ui.fonts.body, text, supply_text(identity.vehicle_mv),
                ui.fonts.small, palette.warn, CAN_OFF_NOTE);
    } else {
        dot_row(ui, palette.ok, ui.fonts.body, text, supply_text(identity.vehicle_mv));
    }
}

void provisioning_value(const Ui& ui, const Identity& identity, const Palette& palette) {
    // A factory passkey draws both the dot and the text in the warning colour; a provisioned unit
    // uses a green dot with ordinary text.
    if (identity.factory_passkey) {
        dot_row(ui, palette.warn, ui.fonts.body, palette.warn, FACTORY_PASSKEY_TEXT);
    } else {
        dot_row(ui, palette.ok, ui.fonts.body, ui.visuals.noninteractive.text, PROVISIONED_TEXT);
    }
}

void mode_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
               bool wifi_mode, FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    mode_options(ui, connected, wifi_mode, input);
}

void mode_options(const Ui& ui, bool connected, bool wifi_mode, FrameInput& input) {
    // The disabled scope covers both options and their descriptions, so no click records an action
    // while there is no link.
    ImGui::BeginDisabled(!connected);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // Each column takes half of what is left after one spacing: 400 wide with a spacing of 8 gives
    // 196. The floor of 1 keeps the width positive.
    const float width = std::max(1.0f, (available_width() - spacing) / 2);
    const ImVec2 start = ImGui::GetCursorScreenPos();

    ImGui::BeginGroup();
    mode_option(ui, wifi_mode, "WiFi mode", "J2534 over USB or over the access point", 1, width,
                input);
    ImGui::EndGroup();
    const float left_bottom = ImGui::GetItemRectMax().y;

    // The USB column starts at the same top as the WiFi column, one spacing to the right of it.
    ImGui::SetCursorScreenPos(ImVec2(start.x + width + spacing, start.y));
    ImGui::BeginGroup();
    mode_option(ui, !wifi_mode, "USB mode",
                "J2534 over USB only; the access point stays up for this app", 0, width, input);
    ImGui::EndGroup();
    // The two descriptions can wrap to different heights, so the bottom is taken from the taller
    // group.
    const float bottom = std::max(left_bottom, ImGui::GetItemRectMax().y);

    // Below the taller column.
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    // Submits an empty item at the moved cursor so that the window's layout extends to the taller
    // column.
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::EndDisabled();
}

void mode_option(const Ui& ui, bool selected, std::string_view title, std::string_view description,
                 std::uint8_t value, float width, FrameInput& input) {
    // The vertical spacing is read before it is pushed to zero below, and it is added back by hand
    // between the box and its description.
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImGui::PushFont(ui.fonts.strong);
    // On the selection fill the text takes the selection stroke, as the theme switch does.
    ImGui::PushStyleColor(ImGuiCol_Text,
                          selected ? ui.visuals.selection_stroke : ui.visuals.noninteractive.text);
    // Centres the title both ways in the option box.
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    // ImGui spreads a selectable over the item spacing; without spacing it is exactly the box.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    // The box is `width` wide and MODE_OPTION_HEIGHT high. The value recorded is 1 for the WiFi
    // option and 0 for the USB option, as mode_options passes them.
    const bool clicked =
        ImGui::Selectable(std::string(title).c_str(), selected, 0,
                          ImVec2(width, px(MODE_OPTION_HEIGHT)));
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + spacing);
    // The description wraps at the column width, in the palette's weak colour.
    wrapped_label(ui.fonts.small, palette_of(ui.visuals).weak, description, width);
    // The selection follows wifi_mode alone: it moves once the action has succeeded.
    if (clicked && !selected) input.record(Action::SetMode, value);
}

}  // namespace zorvik::config::ui
