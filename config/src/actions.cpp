/*
 * Carries out the configuration app's actions against AppState. run_frame_action takes one frame's
 * input, where a clear request wins over the pending action, and run_action dispatches that action
 * to a handler. connect drops any previous link, opens a serial or TCP transport through
 * state.openers, wraps it in a Device and keeps it only if a ping is answered. The setting actions
 * check the typed entry, send one request through device_request, and on failure log the error
 * without touching the fields they would have set.
 */
#include "actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "device_ops.hpp"
#include "frame.hpp"
#include "tcp.hpp"
#include "text.hpp"

namespace zorvik::config {
namespace {

// The transport of a connect, or nothing when opening it failed (already logged).
struct OpenedLink {
    std::unique_ptr<Transport> transport;
    std::string name;
};

// The candidate's port name is used both to open the port and as the link's name in the log.
std::optional<OpenedLink> open_usb(AppState& state, const UsbCandidate& candidate) {
    std::string name = candidate.port_name;
    auto serial = state.openers.serial(name);
    if (!serial) {
        log_owned(state, fmt::format("{}: {}", name, serial.error().text));
        return std::nullopt;
    }
    return OpenedLink{std::move(*serial), std::move(name)};
}

// The name kept for the link is the parsed address's own text form, not the trimmed entry as
// typed.
std::optional<OpenedLink> open_wifi(AppState& state) {
    const std::string_view text = trim_white(state.wifi_target);
    const std::optional<SocketAddress> address = parse_target(text);
    if (!address) {
        log_owned(state, fmt::format("\"{}\" is not a WiFi target (use wifi, or host:port)", text));
        return std::nullopt;
    }
    std::string name = address->to_string();
    auto tcp = state.openers.tcp(*address);
    if (!tcp) {
        log_owned(state, fmt::format("{}: {} - is this PC on the device's access point?", name, tcp.error().text));
        return std::nullopt;
    }
    return OpenedLink{std::move(*tcp), std::move(name)};
}

}  // namespace

std::optional<std::string_view> checked_name(std::string_view entry) {
    const std::string_view name = trim_white(entry);
    // Each char is compared as unsigned char, because plain char may be signed; any byte of 0x80
    // or above, such as a UTF-8 byte, rejects the name.
    const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (name.empty() || name.size() > BLE_NAME_MAX || !ascii) return std::nullopt;
    return name;
}

std::optional<std::uint32_t> checked_passkey(std::string_view entry) {
    const std::string_view text = trim_white(entry);
    // Exactly six digits after trimming, with leading zeros kept: "012345" gives 12345. At most
    // six digits means the value stays at or below 999999, so it cannot overflow.
    if (text.size() != 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

void connect(AppState& state) {
    // The old link is released first, so even an open that fails leaves no previous link in place.
    disconnect(state);
    const bool usb = !state.wifi_entry_selected();
    std::optional<OpenedLink> opened = usb ? open_usb(state, state.usb_devices[state.selected_device])
                                           : open_wifi(state);
    if (!opened) return;

    // The link is stored before the ping, so that a failed ping leaves the attempt described.
    state.link = std::make_unique<Device>(std::move(opened->transport));
    state.link->set_target(opened->name, !usb);  // also the decoder's hold for the link's kind
    state.link_is_wifi = !usb;
    state.link_name = opened->name;
    auto ping = device_request(state, CMD_PING, {}, PING_TIMEOUT_MS);
    if (!ping) {
        log_owned(state, fmt::format("{} did not answer a ping: {}", state.link_name, ping.error()));
        // On a failed ping the device is dropped, while link_name and link_is_wifi keep describing
        // the attempt.
        state.link.reset();
        return;
    }
    log_owned(state, fmt::format("connected over {} ({})", usb ? "USB" : "WiFi", state.link_name));
    refresh(state);
}

void rescan(AppState& state) {
    // Without a discovery function, the list is left empty.
    state.usb_devices = state.discovery ? state.discovery() : std::vector<UsbCandidate>{};
    // A selection past the new list moves to the WiFi entry; one inside it stays as it is.
    state.selected_device = std::min(state.selected_device, state.usb_devices.size());
}

void set_mode(AppState& state, std::uint8_t mode) {
    // Only the low bit is sent: mode 3 becomes 1 and mode 2 becomes 0.
    const std::uint8_t v = mode & 1;
    const std::array<std::uint8_t, 1> payload{v};
    auto reply = device_request(state, CMD_MODE, payload, SETTING_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("mode: {}", reply.error()));
        return;
    }
    // wifi_mode changes only once the device has accepted the request.
    state.wifi_mode = v == 1;
    log_line(state, v == 1 ? "WiFi mode: a J2534 client on the access point may drive the bus"
                           : "USB mode: the bus is the cable's; the access point stays up for this app");
}

void set_name(AppState& state) {
    const std::optional<std::string_view> name = checked_name(state.name_entry);
    if (!name) {
        log_line(state, "the name is 1..31 ASCII characters");
        return;
    }
    // The bytes span below points into this owned copy, which lives until the request returns.
    const std::string sent(*name);  // the field itself stays as typed
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size());
    auto reply = device_request(state, CMD_SET_NAME, bytes, SETTING_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("name: {}", reply.error()));
        return;
    }
    log_owned(state, fmt::format("named \"{}\"; phones see it from the next power-up", sent));
}

void set_passkey(AppState& state) {
    const std::optional<std::uint32_t> value = checked_passkey(state.passkey_entry);
    if (!value) {
        log_line(state, "the passkey is six digits");
        return;
    }
    // The factory default is refused here, before any request is sent.
    if (*value == FACTORY_DEFAULT_PASSKEY) {
        log_line(state, "that is the factory default; the device refuses it");
        return;
    }
    std::vector<std::uint8_t> payload;
    put_u32(payload, *value);
    auto reply = device_request(state, CMD_PASSKEY, payload, SETTING_TIMEOUT_MS);
    if (!reply) {
        log_owned(state, fmt::format("passkey: {}", reply.error()));
        return;
    }
    log_line(state, "passkey set; the device forgot every phone and took a new BLE address");
    // The entry is cleared only after success, so a failed attempt keeps the digits for another
    // try.
    state.passkey_entry.clear();
    refresh(state);
}

void open_confirmation(AppState& state, std::uint8_t kind) {
    // Any kind at or beyond ConfirmKind::None maps to None, so an out-of-range payload opens no
    // confirmation.
    state.pending_confirm = kind < static_cast<std::uint8_t>(ConfirmKind::None) ? static_cast<ConfirmKind>(kind)
                                                                               : ConfirmKind::None;
}

void clear_log(AppState& state) { state.activity.clear(); }

void run_action(AppState& state, PendingAction action) {
    switch (action.action) {
        case Action::Connect: connect(state); break;
        case Action::Disconnect: disconnect(state); break;
        case Action::Rescan: rescan(state); break;
        case Action::Refresh: refresh(state); break;
        case Action::SetMode: set_mode(state, action.payload); break;
        case Action::SetName: set_name(state); break;
        case Action::SetPasskey: set_passkey(state); break;
        case Action::OpenConfirm: open_confirmation(state, action.payload); break;
        case Action::ClearLog: clear_log(state); break;
        case Action::None: break;
    }
}

void run_frame_action(AppState& state, const FrameInput& input) {
    // A clear request makes this frame's pending action go unrun.
    if (input.clear_requested) {
        clear_log(state);
        return;
    }
    run_action(state, input.pending);
}

}  // namespace zorvik::config
