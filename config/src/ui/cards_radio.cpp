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
    row.next(ImVec2(width, INTERACT_HEIGHT));
    ImGui::SetNextItemWidth(width);
    const float vertical = std::max(0.0f, (INTERACT_HEIGHT - ui.fonts.body->FontSize) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, vertical));
    // Typing only edits the text; the action reads it when it runs.
    ImGui::InputTextWithHint(id, std::string(hint).c_str(), &text);
    ImGui::PopStyleVar();
    state_border(ui);
}

void row_label(Row& row, ImFont* font, ImU32 colour, std::string_view text) {
    row.next(text_size(font, text));
    label(font, colour, text);
}

bool row_button(const Ui& ui, Row& row, bool enabled, std::string_view text) {
    row.next(button_size(ui, text));
    ImGui::BeginDisabled(!enabled);
    const bool clicked = button(ui, text);
    ImGui::EndDisabled();
    return clicked && enabled;
}

void show_secret_row(const Ui& ui, std::string_view text, bool& show) {
    Row row(INTERACT_HEIGHT);
    secret_field(ui, row, text, show);
}

void record_confirm(FrameInput& input, ConfirmKind kind) {
    input.record(Action::OpenConfirm, static_cast<std::uint8_t>(kind));
}

}  // namespace

std::string_view passkey_hint(bool connected, bool link_is_wifi, bool fw_passkey_ok) {
    if (!connected) return "not connected";
    if (link_is_wifi) return "readable over USB only";
    if (fw_passkey_ok) return "not read";
    return "readable from firmware 1.0.4";
}

std::string label_text(const Credentials& credentials, std::uint32_t passkey) {
    return fmt::format("SSID {}\nWiFi passphrase {}\nBLE passkey {:06}", credentials.ssid,
                       credentials.passphrase, passkey);
}

void bluetooth_card(const Ui& ui, std::string_view title, const Palette& palette,
                    AppState& state, bool random_allowed, FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    const bool connected = state.connected();
    // The title stays enabled; everything below ignores clicks without a link.
    ImGui::BeginDisabled(!connected);
    if (begin_grid(ui, "ble", {"Name", "Passkey", "New passkey"})) {
        grid_label(ui, "Name", INTERACT_HEIGHT);
        {
            Row row(INTERACT_HEIGHT);
            text_field(ui, row, "##name", NAME_HINT, NAME_FIELD_WIDTH, state.name_entry);
            // Validated when the action runs, an empty field included.
            if (row_button(ui, row, true, "Set name")) input.record(Action::SetName);
        }

        if (state.passkey) {
            grid_label(ui, "Passkey", INTERACT_HEIGHT);
            show_secret_row(ui, fmt::format("{:06}", *state.passkey), state.show_passkey);
        } else {
            const std::string_view hint =
                passkey_hint(connected, state.link_is_wifi, state.fw_passkey_ok());
            grid_label(ui, "Passkey", text_size(ui.fonts.body, hint).y);
            Row row(text_size(ui.fonts.body, hint).y);
            row_label(row, ui.fonts.body, palette.weak, hint);
        }

        grid_label(ui, "New passkey", INTERACT_HEIGHT);
        {
            Row row(INTERACT_HEIGHT);
            // Only opens the confirmation; the unit draws the passkey after "Continue".
            if (row_button(ui, row, random_allowed, "Random")) {
                record_confirm(input, ConfirmKind::RandomPasskey);
            }
            row_label(row, ui.fonts.body, palette.weak, "or");
            text_field(ui, row, "##passkey", PASSKEY_HINT, PASSKEY_FIELD_WIDTH,
                       state.passkey_entry);
            if (row_button(ui, row, true, "Set")) input.record(Action::SetPasskey);
        }
        end_grid();
    }
    add_space(4);
    wrapped_label(ui.fonts.small, palette.weak, BLE_NOTE, available_width());
    ImGui::EndDisabled();
}

void wifi_ap_card(const Ui& ui, std::string_view title, const Palette& palette, AppState& state,
                  FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    const bool connected = state.connected();
    if (!state.credentials) {
        label(ui.fonts.body, palette.weak, connected ? "not read" : AP_HINT);
    } else if (begin_grid(ui, "wifi", {"Network", "Passphrase", "Label"})) {
        // No disabled scope: what was read stays usable after the link closes.
        const Credentials& credentials = *state.credentials;
        grid_label(ui, "Network", value_box_size(ui, credentials.ssid).y);
        value_box(ui, credentials.ssid);

        grid_label(ui, "Passphrase", INTERACT_HEIGHT);
        show_secret_row(ui, credentials.passphrase, state.show_passphrase);

        if (state.passkey) {
            const ImVec2 copy = small_button_size(ui, "Copy label text");
            const ImVec2 note = text_size(ui.fonts.small, LABEL_NOTE);
            grid_label(ui, "Label", std::max(copy.y, note.y));
            Row row(std::max(copy.y, note.y));
            row.next(copy);
            if (small_button(ui, true, "Copy label text")) {
                ImGui::SetClipboardText(label_text(credentials, *state.passkey).c_str());
            }
            row_label(row, ui.fonts.small, palette.weak, LABEL_NOTE);
        } else {
            grid_label(ui, "Label", text_size(ui.fonts.small, LABEL_NEEDS_PASSKEY).y);
            Row row(text_size(ui.fonts.small, LABEL_NEEDS_PASSKEY).y);
            row_label(row, ui.fonts.small, palette.weak, LABEL_NEEDS_PASSKEY);
        }
        end_grid();
    }
    add_space(6);

    const bool note = connected && state.link_is_wifi;
    // The note wraps beside the button rather than running past the card's edge.
    const float note_width = std::max(1.0f, available_width() -
                                                button_size(ui, "New random passphrase").x -
                                                ImGui::GetStyle().ItemSpacing.x);
    const ImVec2 note_size = note ? text_size(ui.fonts.small, OVER_USB_NOTE, note_width) : ImVec2();
    Row row(std::max(INTERACT_HEIGHT, note_size.y));
    if (row_button(ui, row, state.usb_connected(), "New random passphrase")) {
        record_confirm(input, ConfirmKind::NewPassphrase);
    }
    if (note) {
        row.next(note_size);
        wrapped_label(ui.fonts.small, palette.weak, OVER_USB_NOTE, note_width);
    }
}

}  // namespace zorvik::config::ui
