// The DEVICE card: the picker row and, without any USB port, the hint below it.

#include <algorithm>
#include <string>

#include "header.hpp"
#include "imgui_stdlib.h"
#include "widgets.hpp"

namespace zorvik::config::ui {

namespace {

// Combo boxes and text fields are as high as the interact height, like the buttons.
void push_interact_padding(const Ui& ui, float horizontal) {
    const float vertical = std::max(0.0f, (px(INTERACT_HEIGHT) - ui.fonts.body->FontSize) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(horizontal), vertical));
}

// Text fields keep a narrower margin than buttons, so that 140 px hold a host and port.
constexpr float TEXT_FIELD_MARGIN = 6;
// What the row's two widths may shrink to in a narrow window: the WiFi field gives up width
// first, then the device list.
constexpr float WIFI_FIELD_MIN_WIDTH = 90;
constexpr float DEVICE_COMBO_MIN_WIDTH = 120;

float connect_button_width(const Ui& ui, const AppState& state) {
    return state.connected() ? button_size(ui, "Disconnect").x
                             : button_size(ui, "Connect", ui.fonts.strong).x;
}

}  // namespace

void device_card(const Ui& ui, std::string_view title, const Palette& palette, AppState& state,
                 FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    device_picker(ui, state, input);
    if (state.usb_devices.empty()) {
        add_space(2);
        label(ui.fonts.small, palette.weak, NO_DEVICE_HINT);
    }
}

void device_picker(const Ui& ui, AppState& state, FrameInput& input) {
    const std::size_t wifi_index = state.usb_devices.size();
    // The widths that leave the Connect button its place at the row's end: the field shrinks
    // to its minimum before the list gives up width.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float connect_width = connect_button_width(ui, state);
    float combo_width = px(DEVICE_COMBO_WIDTH);
    const float excess = combo_width + button_size(ui, "Rescan").x + connect_width + 2 * spacing +
                         (state.selected_device >= wifi_index ? px(WIFI_FIELD_MIN_WIDTH) + spacing : 0) -
                         available_width();
    if (excess > 0) combo_width = std::max(px(DEVICE_COMBO_MIN_WIDTH), combo_width - excess);

    Row row(px(INTERACT_HEIGHT));

    const std::string preview = state.selected_device < wifi_index
                                    ? port_label(state.usb_devices[state.selected_device])
                                    : std::string(WIFI_ENTRY);
    row.next(ImVec2(combo_width, px(INTERACT_HEIGHT)));
    ImGui::SetNextItemWidth(combo_width);
    push_interact_padding(ui, BUTTON_PADDING.x);
    // The combo looks like a button, not like a text field.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ui.visuals.inactive.fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ui.visuals.hovered.fill);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ui.visuals.active.fill);
    ImGui::PushStyleColor(ImGuiCol_Text, ui.visuals.inactive.text);
    const ImGuiID combo = ImGui::GetID("##device");
    const bool open = ImGui::BeginCombo("##device", preview.c_str());
    report_item(combo, preview);
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    if (open) {
        device_list_popup(ui, state.usb_devices, state.selected_device, wifi_index);
        ImGui::EndCombo();
    } else {
        state_border(ui);
    }

    row.next(button_size(ui, "Rescan"));
    if (button(ui, "Rescan")) input.record(Action::Rescan);

    // Tested after the combo, so that a choice of this frame shows or hides the field at once.
    if (state.selected_device >= state.usb_devices.size()) {
        const float room = area_right() - ImGui::GetItemRectMax().x - 2 * spacing - connect_width;
        const float field_width = std::min(px(WIFI_FIELD_WIDTH), std::max(px(WIFI_FIELD_MIN_WIDTH), room));
        row.next(ImVec2(field_width, px(INTERACT_HEIGHT)));
        ImGui::SetNextItemWidth(field_width);
        push_interact_padding(ui, TEXT_FIELD_MARGIN);
        // Typing only edits the text: neither Enter nor leaving the field records an action.
        ImGui::InputTextWithHint("##wifi", std::string(WIFI_HINT).c_str(), &state.wifi_target);
        ImGui::PopStyleVar();
        state_border(ui);
    }

    connect_button(ui, row, state, input);
}

void device_list_popup(const Ui& ui, const std::vector<UsbCandidate>& usb_devices,
                       std::size_t& selected_device, std::size_t wifi_index) {
    ImGui::PushFont(ui.fonts.body);
    for (std::size_t i = 0; i <= wifi_index; ++i) {
        const std::string text = i < wifi_index ? port_label(usb_devices[i]) : std::string(WIFI_ENTRY);
        ImGui::PushID(static_cast<int>(i));
        ImGui::PushStyleColor(ImGuiCol_Text, selected_device == i ? ui.visuals.selection_stroke
                                                                  : ui.visuals.inactive.text);
        // A choice records no action; the current entry changes nothing.
        if (ImGui::Selectable(text.c_str(), selected_device == i) && selected_device != i) {
            selected_device = i;
        }
        ImGui::PopStyleColor();
        ImGui::PopID();
    }
    ImGui::PopFont();
}

void connect_button(const Ui& ui, Row& row, const AppState& state, FrameInput& input) {
    if (state.connected()) {
        row.next_right(button_size(ui, "Disconnect"));
        if (button(ui, "Disconnect")) input.record(Action::Disconnect);
    } else {
        row.next_right(button_size(ui, "Connect", ui.fonts.strong));
        if (accent_button(ui, "Connect")) input.record(Action::Connect);
    }
}

}  // namespace zorvik::config::ui
