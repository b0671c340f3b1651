#pragma once

// The confirmation windows: the three operations that change the unit's secrets at once
// (a new access point passphrase, a new random BLE passkey, the factory reset) run only after
// their window's confirm button.

#include <string_view>

#include "app_state.hpp"

namespace zorvik::config {

// What the window of a kind shows; empty texts for ConfirmKind::None.
struct ConfirmWindowText {
    std::string_view title;
    std::string_view text;
    std::string_view confirm_label;  // "Continue", or "Reset the unit" for the factory reset
    bool is_reset = false;           // the confirm button is the danger button
};
ConfirmWindowText confirm_window_text(ConfirmKind kind);

// A window is open while pending_confirm is one of the three kinds.
bool confirmation_open(const AppState& state);

// After the window was drawn: the confirm button closes it and runs its operation in this
// frame; "Cancel" only closes it; neither leaves it open.
void settle_confirmation(AppState& state, bool confirm_clicked, bool cancel_clicked);

// The operation of a kind (nothing for ConfirmKind::None).
void run_confirmation(AppState& state, ConfirmKind kind);

}  // namespace zorvik::config
