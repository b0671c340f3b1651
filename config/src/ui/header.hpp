#pragma once

// The top of the window: the brand row, the page's scroll area, the status row
// with its theme switch, and the DEVICE card. These only draw and record: a click writes the
// frame's pending action, a choice in the device list and typing in the WiFi field change the
// AppState at once, and the theme switch changes the toolkit's theme preference.

#include <string>
#include <string_view>

#include "actions.hpp"
#include "app_state.hpp"
#include "layout.hpp"
#include "look.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

// ZORVIK_CONFIG_VERSION: the program's version, from the top CMakeLists.txt.
inline constexpr std::string_view HEADER_TITLE = "configuration  \u00b7  " ZORVIK_CONFIG_VERSION;
inline constexpr std::string_view BRAND_WORD = "ZORVIK";
inline constexpr float LOGO_HEIGHT = 34;
inline constexpr std::string_view WIFI_ENTRY = "WiFi access point";
inline constexpr std::string_view WIFI_HINT = "wifi, or host:port";
inline constexpr std::string_view NO_DEVICE_HINT =
    "No USB device found. Plug it in and rescan, or join its access point and connect over "
    "WiFi.";
inline constexpr float DEVICE_COMBO_WIDTH = 250;
inline constexpr float WIFI_FIELD_WIDTH = 140;

// The list text of one USB port: "{}  ({})" of port name and serial number, or the bare name.
std::string port_label(const UsbCandidate& candidate);

// The height of the brand row: the logo's, or the brand word's without it.
float brand_row_height(const Ui& ui, const AppState& state);
void brand_header(const Ui& ui, const AppState& state);
void header_title(const Ui& ui, Row& row);

// The central panel's contents: a vertical scroll area around the page (frame_cycle.hpp).
void page_scroll(const Ui& ui, AppState& state);

// The status text of the badge, and whether it has the ok colour.
std::string status_text(const AppState& state);
void status_badge(const Ui& ui, const AppState& state, const Palette& palette);
void theme_switch(const Ui& ui, Row& row, ImU32 weak);
// The width of the theme switch, its "Theme" label included.
float theme_switch_width(const Ui& ui);

void device_card(const Ui& ui, std::string_view title, const Palette& palette, AppState& state,
                 FrameInput& input);
void device_picker(const Ui& ui, AppState& state, FrameInput& input);
void device_list_popup(const Ui& ui, const std::vector<UsbCandidate>& usb_devices,
                       std::size_t& selected_device, std::size_t wifi_index);
void connect_button(const Ui& ui, Row& row, const AppState& state, FrameInput& input);

}  // namespace zorvik::config::ui
