#pragma once

// The BLUETOOTH and WIFI ACCESS POINT cards. The text fields and the secret fields' buttons
// act at once on the AppState and the clipboard, "Copy label text" fills the clipboard; every
// button that talks to the unit only records its action.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actions.hpp"
#include "app_state.hpp"
#include "look.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

inline constexpr std::string_view NAME_HINT = "e.g. Bay 3 Dongle";
inline constexpr std::string_view PASSKEY_HINT = "6 digits";
inline constexpr float NAME_FIELD_WIDTH = 200;
inline constexpr float PASSKEY_FIELD_WIDTH = 90;
inline constexpr std::string_view BLE_NOTE =
    "A new passkey forgets every paired phone; the random draw works over USB only.";
inline constexpr std::string_view AP_HINT = "Connect to read the access point credentials.";
inline constexpr std::string_view LABEL_NOTE = "network, passphrase and passkey, for the printer";
inline constexpr std::string_view LABEL_NEEDS_PASSKEY = "needs the passkey too: connect over USB";
inline constexpr std::string_view OVER_USB_NOTE =
    "over USB only: a new passphrase drops every WiFi client, this one included";

// Why the passkey is not shown, the first that applies.
std::string_view passkey_hint(bool connected, bool link_is_wifi, bool fw_passkey_ok);
// The text "Copy label text" puts on the clipboard.
std::string label_text(const Credentials& credentials, std::uint32_t passkey);

// `random_allowed`: over USB with firmware that can draw a passkey.
void bluetooth_card(const Ui& ui, std::string_view title, const Palette& palette,
                    AppState& state, bool random_allowed, FrameInput& input);
void wifi_ap_card(const Ui& ui, std::string_view title, const Palette& palette, AppState& state,
                  FrameInput& input);

// The parts of the two cards.
void bluetooth_grid(const Ui& ui, const Palette& palette, AppState& state, bool random_allowed,
                    FrameInput& input);
void name_row(const Ui& ui, std::string& name_entry, FrameInput& input);
void passkey_value(const Ui& ui, const Palette& palette, AppState& state);
void new_passkey_row(const Ui& ui, const Palette& palette, bool random_allowed,
                     std::string& passkey_entry, FrameInput& input);
void ap_credentials_grid(const Ui& ui, const Palette& palette, const Credentials& credentials,
                         bool& show_passphrase, std::optional<std::uint32_t> passkey);
// "Copy label text" with its note, or the hint when the passkey is missing.
void copy_label_button(const Ui& ui, const Palette& palette, const Credentials& credentials,
                       std::optional<std::uint32_t> passkey);
// "New random passphrase" (over USB only) and, on the WiFi link, the note why.
void new_passphrase_button(const Ui& ui, const Palette& palette, bool connected,
                           bool usb_connected, bool link_is_wifi, FrameInput& input);
// One row with the secret field of `text`.
void show_secret_row(const Ui& ui, std::string_view text, bool& show);

}  // namespace zorvik::config::ui
