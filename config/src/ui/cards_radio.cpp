// The BLUETOOTH and WIFI ACCESS POINT cards.

#include "cards_radio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cards_identity.hpp"
#include "imgui_stdlib.h"
#include "layout.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

namespace {

// Text fields are as high as the buttons beside them, with a narrower margin.
void text_field(const Ui& ui, Row& row, const char* id, std::string_view hint, float width,
                std::string& text) {
    // The field claims its slot in the row before it is drawn. Its vertical padding centres the
    // text: a height of 26 with a 16 font gives 5 above and 5 below, and a font taller than the
    // height gives no padding.
    row.next(ImVec2(width, px(INTERACT_HEIGHT)));
    ImGui::SetNextItemWidth(width);
    const float vertical = std::max(0.0f, (px(INTERACT_HEIGHT) - ui.fonts.body->FontSize) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(6), vertical));
    // Typing only edits the text; the action reads it when it runs.
    ImGui::InputTextWithHint(id, std::string(hint).c_str(), &text);
    ImGui::PopStyleVar();
    // The border is drawn after the field, over the item it just submitted.
    state_border(ui);
}

void row_label(Row& row, ImFont* font, ImU32 colour, std::string_view text) {
    row.next(text_size(font, text));
    label(font, colour, text);
}

// Disabled buttons are still placed, so the row keeps its layout; a click counts only while
// enabled.
bool row_button(const Ui& ui, Row& row, bool enabled, std::string_view text) {
    row.next(button_size(ui, text));
    ImGui::BeginDisabled(!enabled);
    const bool clicked = button(ui, text);
    ImGui::EndDisabled();
    return clicked && enabled;
}

// The kind travels as the action's one-byte argument, and the confirmation itself is opened when
// the action runs.
void record_confirm(FrameInput& input, ConfirmKind kind) {
    input.record(Action::OpenConfirm, static_cast<std::uint8_t>(kind));
}

}  // namespace

// The row is as high as an interactive field so that the secret lines up with the grid's other
// value rows.
void show_secret_row(const Ui& ui, std::string_view text, bool& show) {
    Row row(px(INTERACT_HEIGHT));
    secret_field(ui, row, text, show);
}

// The checks run in order of precedence. "not connected" wins over the link type, and "not read"
// appears only on a USB link whose firmware reports passkey support.
std::string_view passkey_hint(bool connected, bool link_is_wifi, bool fw_passkey_ok) {
    if (!connected) return "not connected";
    if (link_is_wifi) return "readable over USB only";
    if (fw_passkey_ok) return "not read";
    return "readable from firmware 1.0.4";
}

// {:06} pads the passkey to six digits, so 42 prints as "000042". The three lines are separated by
// newlines for the clipboard.
std::string label_text(const Credentials& credentials, std::uint32_t passkey) {
    return fmt::format("SSID {}\nWiFi passphrase {}\nBLE passkey {:06}", credentials.ssid,
                       credentials.passphrase, passkey);
}

// The grid labels need to match the three rows that bluetooth_grid draws.
void bluetooth_card(const Ui& ui, std::string_view title, const Palette& palette,
                    AppState& state, bool random_allowed, FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    // The title stays enabled; everything below ignores clicks without a link.
    ImGui::BeginDisabled(!state.connected());
    if (begin_grid(ui, "ble", {"Name", "Passkey", "New passkey"})) {
        bluetooth_grid(ui, palette, state, random_allowed, input);
        end_grid();
    }
    add_space(4);
    wrapped_label(ui.fonts.small, palette.weak, BLE_NOTE, available_width());
    ImGui::EndDisabled();
}

void bluetooth_grid(const Ui& ui, const Palette& palette, AppState& state, bool random_allowed,
                    FrameInput& input) {
    grid_row(ui, "Name", [&] { name_row(ui, state.name_entry, input); });
    grid_row(ui, "Passkey", [&] { passkey_value(ui, palette, state); });
    grid_row(ui, "New passkey",
             [&] { new_passkey_row(ui, palette, random_allowed, state.passkey_entry, input); });
}

void name_row(const Ui& ui, std::string& name_entry, FrameInput& input) {
    Row row(px(INTERACT_HEIGHT));
    // The field edits name_entry directly; the Set name action reads it later.
    text_field(ui, row, "##name", NAME_HINT, px(NAME_FIELD_WIDTH), name_entry);
    // Validated when the action runs, an empty field included.
    if (row_button(ui, row, true, "Set name")) input.record(Action::SetName);
}

void passkey_value(const Ui& ui, const Palette& palette, AppState& state) {
    // A passkey that has been read is shown as six digits behind the show/hide toggle; otherwise a
    // hint says why it is absent.
    if (state.passkey) {
        show_secret_row(ui, fmt::format("{:06}", *state.passkey), state.show_passkey);
        return;
    }
    const std::string_view hint =
        passkey_hint(state.connected(), state.link_is_wifi, state.fw_passkey_ok());
    // The Row gives grid_row a single item whose height centres the label.
    Row row(text_size(ui.fonts.body, hint).y);
    row_label(row, ui.fonts.body, palette.weak, hint);
}

void new_passkey_row(const Ui& ui, const Palette& palette, bool random_allowed,
                     std::string& passkey_entry, FrameInput& input) {
    // Random is enabled only when random_allowed is true. Set is always enabled here but still
    // sits inside the card's disabled scope.
    Row row(px(INTERACT_HEIGHT));
    // Only opens the confirmation; the unit draws the passkey after "Continue".
    if (row_button(ui, row, random_allowed, "Random")) record_confirm(input, ConfirmKind::RandomPasskey);
    row_label(row, ui.fonts.body, palette.weak, "or");
    text_field(ui, row, "##passkey", PASSKEY_HINT, px(PASSKEY_FIELD_WIDTH), passkey_entry);
    if (row_button(ui, row, true, "Set")) input.record(Action::SetPasskey);
}

void wifi_ap_card(const Ui& ui, std::string_view title, const Palette& palette, AppState& state,
                  FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    const bool connected = state.connected();
    // Without credentials there is no grid: "not read" while connected, and the hint otherwise.
    if (!state.credentials) {
        label(ui.fonts.body, palette.weak, connected ? "not read" : AP_HINT);
    } else if (begin_grid(ui, "wifi", {"Network", "Passphrase", "Label"})) {
        // No disabled scope: what was read stays usable after the link closes.
        ap_credentials_grid(ui, palette, *state.credentials, state.show_passphrase, state.passkey);
        end_grid();
    }
    add_space(6);
    // The button itself needs a USB link; connected() alone is not enough.
    new_passphrase_button(ui, palette, connected, state.usb_connected(), state.link_is_wifi, input);
}

void ap_credentials_grid(const Ui& ui, const Palette& palette, const Credentials& credentials,
                         bool& show_passphrase, std::optional<std::uint32_t> passkey) {
    grid_row(ui, "Network", [&] { value_box(ui, credentials.ssid); });
    grid_row(ui, "Passphrase",
             [&] { show_secret_row(ui, credentials.passphrase, show_passphrase); });
    grid_row(ui, "Label", [&] { copy_label_button(ui, palette, credentials, passkey); });
}

void copy_label_button(const Ui& ui, const Palette& palette, const Credentials& credentials,
                       std::optional<std::uint32_t> passkey) {
    // The label text needs the passkey, so without one only the explanatory note is shown.
    if (!passkey) {
        Row row(text_size(ui.fonts.small, LABEL_NEEDS_PASSKEY).y);
        row_label(row, ui.fonts.small, palette.weak, LABEL_NEEDS_PASSKEY);
        return;
    }
    const ImVec2 copy = small_button_size(ui, "Copy label text");
    // The note wraps beside the button in a narrow window.
    const float note_width =
        std::max(1.0f, available_width() - copy.x - ImGui::GetStyle().ItemSpacing.x);
    const ImVec2 note = text_size(ui.fonts.small, LABEL_NOTE, note_width);
    // The row is as high as the taller of the button and the wrapped note.
    Row row(std::max(copy.y, note.y));
    row.next(copy);
    // Straight to the clipboard: nothing is logged and no action recorded.
    if (small_button(ui, true, "Copy label text")) {
        ImGui::SetClipboardText(label_text(credentials, *passkey).c_str());
    }
    row.next(note);
    wrapped_label(ui.fonts.small, palette.weak, LABEL_NOTE, note_width);
}

void new_passphrase_button(const Ui& ui, const Palette& palette, bool connected,
                           bool usb_connected, bool link_is_wifi, FrameInput& input) {
    // The note explains why the button is disabled, and only appears while connected over WiFi.
    const bool note = connected && link_is_wifi;
    // The note wraps beside the button rather than running past the card's edge.
    const float note_width = std::max(1.0f, available_width() -
                                                button_size(ui, "New random passphrase").x -
                                                ImGui::GetStyle().ItemSpacing.x);
    const ImVec2 note_size = note ? text_size(ui.fonts.small, OVER_USB_NOTE, note_width) : ImVec2();
    // The row is at least as high as a button and grows when the note wraps to more lines.
    Row row(std::max(px(INTERACT_HEIGHT), note_size.y));
    if (row_button(ui, row, usb_connected, "New random passphrase")) {
        record_confirm(input, ConfirmKind::NewPassphrase);
    }
    if (note) {
        row.next(note_size);
        wrapped_label(ui.fonts.small, palette.weak, OVER_USB_NOTE, note_width);
    }
}

}  // namespace zorvik::config::ui
