#pragma once

// The IDENTITY and MODE cards, and the grid that the cards with label/value rows share. These
// only draw and record: "Refresh" sets the frame's request flag, a mode option records the
// set-mode action.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions.hpp"
#include "app_state.hpp"
#include "layout.hpp"
#include "look.hpp"
#include "toolkit.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

inline constexpr std::string_view READING_HINT = "reading...";
inline constexpr std::string_view IDENTITY_HINT = "Connect to read the unit's identity.";
inline constexpr std::string_view NONE_REPORTED = "none reported";
inline constexpr std::string_view CAN_OFF_NOTE = "no 12 V on the OBD connector: CAN is off";
inline constexpr std::string_view FACTORY_PASSKEY_TEXT =
    "on the factory passkey - phones are refused until a passkey is set";
inline constexpr std::string_view PROVISIONED_TEXT = "provisioned - the unit holds its own keys";
// Below this supply the unit keeps its CAN transceiver off.
inline constexpr std::uint32_t LOW_SUPPLY_MV = 6000;
inline constexpr float MODE_OPTION_HEIGHT = 30;

struct ProtocolName {
    std::uint32_t bit;
    std::string_view name;
};
inline constexpr ProtocolName PROTOCOL_NAMES[] = {
    {1, "CAN"},       {2, "CAN FD"},    {4, "ISO 15765"},
    {8, "ISO 9141"},  {16, "ISO 14230"}, {32, "TP2.0 / KWP2000"},
};

// The names whose bit is set in the mask, in table order.
std::vector<std::string_view> protocol_names(std::uint32_t mask);
// "{:.1} V" of the millivolts.
std::string supply_text(std::uint32_t millivolts);

// A two-column label/value grid: columns at least 100 wide, 18 apart, rows 8 apart. `labels`
// sizes the label column. Draw each row with grid_row; true when the grid is open (end it
// with end_grid).
bool begin_grid(const Ui& ui, const char* id, const std::vector<std::string_view>& labels);
void end_grid();
// The label, in the current cell, centred on a value `value_height` high.
void grid_label(const Ui& ui, std::string_view text, float value_height);

// One row: `value` () draws the value cell (one item or one Row), then the label is put
// beside it, centred on the value's height, so that it reads on the line of a 26 px field.
template <class Value>
void grid_row(const Ui& ui, std::string_view label, Value&& value) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(1);
    value();
    const float height = ImGui::GetItemRectSize().y;
    ImGui::TableSetColumnIndex(0);
    grid_label(ui, label, height);
}

// A small button (no vertical padding) and its size.
ImVec2 small_button_size(const Ui& ui, std::string_view text);
bool small_button(const Ui& ui, bool enabled, std::string_view text);

// The card title row with one small button, `button` (), at its right edge.
template <class Button>
void card_title_row_with_small_button(const Ui& ui, std::string_view title, const Palette& palette,
                                      std::string_view button_text, Button&& button) {
    const ImVec2 size = small_button_size(ui, button_text);
    card_title_row(
        ui, title, palette.accent,
        [&](Row& row) {
            row.next_right(size);
            button();
        },
        size.y);
}

void identity_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
                   bool& refresh_requested, const std::optional<Identity>& identity);
// The small "Refresh" button of the title row: sets the request flag, only when connected.
void refresh_button(const Ui& ui, bool connected, bool& refresh_requested);
void identity_grid(const Ui& ui, const Identity& identity, const Palette& palette);
// The value cells of the identity grid.
void firmware_value(const Ui& ui, const Identity& identity);
void protocols_value(const Ui& ui, const Identity& identity);
void vehicle_supply_value(const Ui& ui, const Identity& identity, const Palette& palette);
void provisioning_value(const Ui& ui, const Identity& identity, const Palette& palette);

void mode_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
               bool wifi_mode, FrameInput& input);
// The two options side by side, disabled without a link.
void mode_options(const Ui& ui, bool connected, bool wifi_mode, FrameInput& input);
void mode_option(const Ui& ui, bool selected, std::string_view title, std::string_view description,
                 std::uint8_t value, float width, FrameInput& input);

}  // namespace zorvik::config::ui
