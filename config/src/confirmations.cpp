/*
 * Supplies the confirmation windows' texts and runs the three secret-changing operations. While
 * pending_confirm names a kind, the page draws the window from confirm_window_text and then calls
 * settle_confirmation with that frame's clicks. settle_confirmation clears pending_confirm and, on
 * confirm, dispatches through run_confirmation to one request helper. Each helper sends one
 * device_request with its own timeout and reports every outcome as a log line.
 */
#include "confirmations.hpp"

#include <fmt/format.h>

#include "device_ops.hpp"
#include "reply_data.hpp"

namespace zorvik::config {
namespace {

void new_passphrase(AppState& state) {
    auto reply = device_request(state, CMD_NEW_PASSPHRASE, {}, NEW_PASSPHRASE_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("passphrase: {}", reply.error()));
    } else if (reply->size() < CREDENTIALS_BYTES) {
        log_line(state, "passphrase: short reply");
    } else {
        state.credentials = parse_credentials(*reply);
        // The new passphrase is shown at once, so it can be copied to the label.
        state.show_passphrase = true;
        log_line(state, "new passphrase in force; every WiFi client has to rejoin - update the label");
    }
}

void random_passkey(AppState& state) {
    auto reply = device_request(state, CMD_PASSKEY, {}, RANDOM_PASSKEY_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("passkey: {}", reply.error()));
    } else if (reply->size() < 4) {
        log_line(state, "passkey: short reply");
    } else {
        state.passkey = le_u32(*reply);
        state.show_passkey = true;
        log_line(state, "new random passkey in force; every paired phone pairs again with it - update the label");
    }
}

void factory_reset(AppState& state) {
    auto reply = device_request(state, CMD_FACTORY_RESET, {}, FACTORY_RESET_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("factory reset: {}", reply.error()));
    } else if (state.link_is_wifi) {
        // The access point restarts with a new passphrase: this link is gone.
        log_line(state,
                 "factory reset done: the access point restarted with a new random passphrase, so this link is "
                 "gone; connect over USB to read the new passphrase and passkey for the label");
        // disconnect drops the link and forgets identity, credentials and passkey, which the reset
        // has made stale.
        disconnect(state);
    } else {
        log_line(state,
                 "factory reset: default name, WiFi mode, phones forgotten; a new random passkey and a new random "
                 "access point passphrase are in force (every WiFi client has to rejoin) - read both here");
        // Over USB the link survives, so a full refresh reads the new passphrase and passkey. Each
        // of its failures is its own log line.
        refresh(state);
    }
}

}  // namespace

ConfirmWindowText confirm_window_text(ConfirmKind kind) {
    switch (kind) {
        case ConfirmKind::NewPassphrase:
            return {"New access point passphrase",
                    "The device will generate a new random passphrase and restart its access point. Every WiFi "
                    "client has to rejoin with it, and the label on the unit is out of date until it is replaced. "
                    "Continue?",
                    "Continue", false};
        case ConfirmKind::RandomPasskey:
            return {"New random BLE passkey",
                    "The device will draw a new random six-digit passkey. Every paired phone is forgotten and pairs "
                    "again with the new one, and the label on the unit is out of date until it is replaced. "
                    "Continue?",
                    "Continue", false};
        case ConfirmKind::FactoryReset:
            return {"Factory reset",
                    "Default name and WiFi mode, every paired phone forgotten, and a new random passkey and access "
                    "point passphrase at once: every WiFi client drops, and over WiFi this app loses the device "
                    "until the new passphrase is read over USB. Continue?",
                    "Reset the unit", true};
        case ConfirmKind::None: break;
    }
    // Only ConfirmKind::None gets here: every text is empty and is_reset is false.
    return {};
}

bool confirmation_open(const AppState& state) {
    // This relies on the enum order, with the three kinds at 0 to 2 and None at 3. Any value at or
    // above None counts as closed.
    return static_cast<std::uint8_t>(state.pending_confirm) < static_cast<std::uint8_t>(ConfirmKind::None);
}

void settle_confirmation(AppState& state, bool confirm_clicked, bool cancel_clicked) {
    // Without a click nothing changes, so the window stays open over the following frames.
    if (!confirmation_open(state) || (!confirm_clicked && !cancel_clicked)) return;
    const ConfirmKind kind = state.pending_confirm;
    // Closed before the request, so that a failing operation closes it too.
    state.pending_confirm = ConfirmKind::None;
    // When both flags are set, confirm wins and the operation runs.
    if (confirm_clicked) run_confirmation(state, kind);
}

void run_confirmation(AppState& state, ConfirmKind kind) {
    switch (kind) {
        case ConfirmKind::NewPassphrase: new_passphrase(state); break;
        case ConfirmKind::RandomPasskey: random_passkey(state); break;
        case ConfirmKind::FactoryReset: factory_reset(state); break;
        case ConfirmKind::None: break;
    }
}

}  // namespace zorvik::config
