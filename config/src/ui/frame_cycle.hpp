#pragma once

// The frame cycle, drawing side: the brand panel, the central panel with the
// page, the confirmation window, and the next-frame request. The actions that a frame
// records run in the core (actions.hpp, confirmations.hpp), once every card is drawn.

#include "app_state.hpp"
#include "layout.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

// The shell draws the next frame within this time, with or without input.
inline constexpr int REPAINT_AFTER_MS = 250;

// Space after the status row and after each card but the last.
inline constexpr float CARD_GAP = 10;

// One frame of the window. Call between ImGui::NewFrame and ImGui::Render.
void draw_frame(AppState& state, Toolkit& toolkit);

// The page inside the central panel's scroll area: the status row, the cards in their order,
// and then the one action the frame recorded.
void device_page(const Ui& ui, AppState& state);

// The confirmation window of `pending_confirm`, when one is open.
void confirmation_window(const Ui& ui, AppState& state);
// Its button row, right to left: the confirm button at the right edge, then "Cancel".
void confirm_buttons(const Ui& ui, Row& row, std::string_view confirm_label, bool is_reset,
                     bool& confirm_clicked, bool& cancel_clicked);

}  // namespace zorvik::config::ui
