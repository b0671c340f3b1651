#pragma once

// What the user can ask for. Widgets never talk to the unit: a click only records a
// PendingAction in the frame's FrameInput, and once every card is drawn the page hands that to
// run_frame_action, which runs at most one action. Every outcome is one or more log lines.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app_state.hpp"

namespace zorvik::config {

// The unit's published factory-default BLE passkey. The unit refuses it as a new passkey, so
// the program does not send it.
inline constexpr std::uint32_t FACTORY_DEFAULT_PASSKEY = 482960;

// The longest BLE name the unit takes, in bytes.
inline constexpr std::size_t BLE_NAME_MAX = 31;

enum class Action : std::uint8_t {
    Connect = 0,
    Disconnect = 1,
    Rescan = 2,
    Refresh = 3,
    SetMode = 4,      // payload: 1 WiFi mode, 0 USB mode
    SetName = 5,
    SetPasskey = 6,
    OpenConfirm = 7,  // payload: the ConfirmKind
    ClearLog = 8,
    None = 9,
};

struct PendingAction {
    Action action = Action::None;
    std::uint8_t payload = 0;

    bool operator==(const PendingAction&) const = default;
};

// What the widgets of one frame recorded. A fresh one for every frame.
struct FrameInput {
    PendingAction pending;
    bool refresh_requested = false;  // the IDENTITY card's "Refresh"
    bool clear_requested = false;    // the ACTIVITY card's "Clear"

    // A later click in drawing order replaces an earlier one.
    void record(Action action, std::uint8_t payload = 0) { pending = {action, payload}; }
    // Called right after the IDENTITY card: its "Refresh" becomes the frame's action, so a
    // click on a card drawn below it still wins.
    void after_identity_card() {
        if (refresh_requested) record(Action::Refresh);
    }
};

// The end of the page: "Clear" wins over everything and only empties the log; otherwise the
// recorded action, if any, runs.
void run_frame_action(AppState& state, const FrameInput& input);
void run_action(AppState& state, PendingAction action);

// The actions, one by one.
void connect(AppState& state);
void rescan(AppState& state);
void set_mode(AppState& state, std::uint8_t mode);
void set_name(AppState& state);
void set_passkey(AppState& state);
void open_confirmation(AppState& state, std::uint8_t kind);
void clear_log(AppState& state);

// The name as it is sent: trimmed, 1 to BLE_NAME_MAX ASCII bytes; none when refused.
std::optional<std::string_view> checked_name(std::string_view entry);
// The passkey typed: trimmed, exactly six ASCII digits; none when refused.
std::optional<std::uint32_t> checked_passkey(std::string_view entry);

}  // namespace zorvik::config
