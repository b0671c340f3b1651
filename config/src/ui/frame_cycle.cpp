#include "frame_cycle.hpp"

#include <string>

#include "actions.hpp"
#include "cards_apps.hpp"
#include "cards_identity.hpp"
#include "cards_radio.hpp"
#include "confirmations.hpp"
#include "header.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

namespace {

// The panels are ImGui windows pinned to the program's window. They never come to the front
// when clicked, so the confirmation window stays above the page it does not block.
constexpr ImGuiWindowFlags PANEL_FLAGS =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus;

// Pushes a panel's look before its window begins; ImGui wants it popped after the window ends.
struct PanelLook {
    PanelLook(const FrameStyle& frame) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.inner.left, frame.inner.top));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frame.rounding);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.border_width);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, frame.fill);
    }
    ~PanelLook() {
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
    }
};

FrameStyle central_panel_frame(const Visuals& visuals) {
    return {visuals.panel_fill, 0, 0, {px(16), px(16), px(12), px(12)}, 0};
}

}  // namespace

void draw_frame(AppState& state, Toolkit& toolkit) {
    const ThemeLook& look = toolkit.look();
    ImGui::GetStyle() = look.style;
    set_ui_scale(toolkit.scale);
    const Ui ui{toolkit, look.visuals, toolkit.fonts};
    const ImVec2 display = ImGui::GetIO().DisplaySize;

    // 1. The brand panel, as high as its row and margins.
    const FrameStyle brand = brand_panel_frame();
    const float brand_height = brand.inner.top + brand_row_height(ui, state) + brand.inner.bottom;
    {
        const PanelLook panel(brand);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(display.x, brand_height));
        if (ImGui::Begin("brand", nullptr, PANEL_FLAGS)) brand_header(ui, state);
        ImGui::End();
    }

    // 2. The central panel: the rest of the window. The frame's action runs in the page.
    {
        const PanelLook panel(central_panel_frame(ui.visuals));
        ImGui::SetNextWindowPos(ImVec2(0, brand_height));
        ImGui::SetNextWindowSize(ImVec2(display.x, std::max(0.0f, display.y - brand_height)));
        if (ImGui::Begin("central", nullptr, PANEL_FLAGS)) page_scroll(ui, state);
        ImGui::End();
    }

    // 3. The confirmation window, as the page left pending_confirm.
    confirmation_window(ui, state);

    // 4. The next frame within 250 ms, every frame.
    toolkit.repaint_after_ms = REPAINT_AFTER_MS;
}

void device_page(const Ui& ui, AppState& state) {
    // 1. The palette and the derived values, once, before anything is drawn.
    const Palette palette = palette_of(ui.visuals);
    const bool connected = state.connected();
    const bool random_allowed = state.usb_connected() && state.fw_passkey_ok();
    // 2. No action yet.
    FrameInput input;

    // 3. The status row.
    status_badge(ui, state, palette);
    add_space(CARD_GAP);

    // 4. The cards, each in its section-card frame.
    {
        const FrameScope card(section_card_frame(palette));
        device_card(ui, "DEVICE", palette, state, input);
    }
    add_space(CARD_GAP);

    {
        input.refresh_requested = false;
        const FrameScope card(section_card_frame(palette));
        identity_card(ui, "IDENTITY", palette, connected, input.refresh_requested,
                      state.identity);
    }
    input.after_identity_card();
    add_space(CARD_GAP);
    {
        const FrameScope card(section_card_frame(palette));
        mode_card(ui, "MODE", palette, connected, state.wifi_mode, input);
    }
    add_space(CARD_GAP);
    {
        const FrameScope card(section_card_frame(palette));
        bluetooth_card(ui, "BLUETOOTH", palette, state, random_allowed, input);
    }
    add_space(CARD_GAP);
    {
        const FrameScope card(section_card_frame(palette));
        wifi_ap_card(ui, "WIFI ACCESS POINT", palette, state, input);
    }
    add_space(CARD_GAP);
    {
        const FrameScope card(section_card_frame(palette));
        j2534_card(ui, "J2534 APPLICATIONS", palette);
    }
    add_space(CARD_GAP);
    {
        const FrameScope card(section_card_frame(palette));
        reset_card(ui, "RESET", palette, connected, input);
    }
    add_space(CARD_GAP);
    {
        input.clear_requested = false;
        const FrameScope card(section_card_frame(palette));
        activity_card(ui, "ACTIVITY", palette, state.activity, input.clear_requested);
    }

    // 5 to 7. At most one action, after every card.
    run_frame_action(state, input);
}

void confirmation_window(const Ui& ui, AppState& state) {
    if (!confirmation_open(state)) return;
    const ConfirmWindowText text = confirm_window_text(state.pending_confirm);
    bool confirm_clicked = false;
    bool cancel_clicked = false;

    // Centred on the program's window with no offset, so it cannot be moved; not resizable,
    // not collapsible, no close button. One window id for the three kinds.
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    const std::string title = std::string(text.title) + "###confirmation";
    // The title bar takes the font in force when the window begins: strong text.
    ImGui::PushFont(ui.fonts.strong);
    const bool visible = ImGui::Begin(
        title.c_str(), nullptr,
        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(ui.fonts.body);
    if (visible) {
        dialog_body(ui, text.text, [&](Row& row) {
            confirm_buttons(ui, row, text.confirm_label, text.is_reset, confirm_clicked,
                            cancel_clicked);
        });
    }
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopFont();

    // Confirm closes the window and runs its operation now; Cancel only closes it.
    settle_confirmation(state, confirm_clicked, cancel_clicked);
}

void confirm_buttons(const Ui& ui, Row& row, std::string_view confirm_label, bool is_reset,
                     bool& confirm_clicked, bool& cancel_clicked) {
    if (is_reset) {
        row.next_right(button_size(ui, confirm_label));
        if (danger_button(ui, true, confirm_label)) confirm_clicked = true;
    } else {
        row.next_right(button_size(ui, confirm_label, ui.fonts.strong));
        if (accent_button(ui, confirm_label)) confirm_clicked = true;
    }
    row.next_right(button_size(ui, "Cancel"));
    if (button(ui, "Cancel")) cancel_clicked = true;
}

}  // namespace zorvik::config::ui
