// The J2534 APPLICATIONS, RESET and ACTIVITY cards.

#include "cards_apps.hpp"

#include <algorithm>
#include <cmath>

#include "app_state.hpp"
#include "cards_identity.hpp"
#include "layout.hpp"
#include "widgets.hpp"

namespace zorvik::config::ui {

void j2534_card(const Ui& ui, std::string_view title, const Palette& palette) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    const float width = available_width();
    wrapped_label(ui.fonts.body, ui.visuals.noninteractive.text, J2534_TEXT, width);
    wrapped_label(ui.fonts.small, palette.weak, J2534_NOTE, width);
}

void reset_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
                FrameInput& input) {
    card_title_row(ui, title, palette.accent);
    add_space(6);
    // Only opens the confirmation; nothing reaches the unit before "Reset the unit".
    if (danger_button(ui, connected, RESET_LABEL)) {
        input.record(Action::OpenConfirm, static_cast<std::uint8_t>(ConfirmKind::FactoryReset));
    }
    wrapped_label(ui.fonts.small, palette.weak, RESET_NOTE, available_width());
}

namespace {

// The height of the list's contents at `width`, so the area shrinks to fit while it can.
float activity_height(const Ui& ui, const std::vector<std::string>& activity, float width) {
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    if (activity.empty()) return text_size(ui.fonts.small, EMPTY_LOG).y;
    float height = 0;
    for (const std::string& line : activity) {
        height += ui.fonts.mono->CalcTextSizeA(ACTIVITY_TEXT_SIZE * ui_scale(), FLT_MAX, width, line.data(),
                                               line.data() + line.size())
                      .y;
    }
    return height + spacing * static_cast<float>(activity.size() - 1);
}

}  // namespace

void clear_log_button(const Ui& ui, const std::vector<std::string>& activity,
                      bool& clear_requested) {
    if (small_button(ui, !activity.empty(), "Clear")) clear_requested = true;
}

void activity_card(const Ui& ui, std::string_view title, const Palette& palette,
                   const std::vector<std::string>& activity, bool& clear_requested) {
    card_title_row_with_small_button(ui, title, palette, "Clear",
                                     [&] { clear_log_button(ui, activity, clear_requested); });
    add_space(6);
    const float width = available_width();
    // Without a scroll bar the lines wrap at the full width; with one, a bit narrower, which
    // only makes the content taller than the area, as it already is.
    const float height =
        std::min(px(ACTIVITY_MAX_HEIGHT), std::ceil(activity_height(ui, activity, width)));
    if (ImGui::BeginChild("activity", ImVec2(width, std::max(1.0f, height)), false,
                          ImGuiWindowFlags_NoSavedSettings)) {
        // Stuck to the end while the view was at the end in the last frame (also at first).
        const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
        activity_list(ui, activity, palette.weak);
        if (at_end) ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();
}

void activity_list(const Ui& ui, const std::vector<std::string>& activity, ImU32 weak) {
    if (activity.empty()) {
        label(ui.fonts.small, weak, EMPTY_LOG);
        return;
    }
    // The monospace font at 12.5 px: scaled in this area only.
    ImGui::SetWindowFontScale(ACTIVITY_TEXT_SIZE * ui_scale() / ui.fonts.mono->FontSize);
    ImGui::PushTextWrapPos(0.0f);
    for (const std::string& line : activity) {
        label(ui.fonts.mono, ui.visuals.noninteractive.text, line);
    }
    ImGui::PopTextWrapPos();
    ImGui::SetWindowFontScale(1.0f);
}

}  // namespace zorvik::config::ui
