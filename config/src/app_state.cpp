/*
 * Supplies the default USB scan and link openers that AppState starts with, and keeps the activity
 * log bounded. Each opener wraps open_serial or open_tcp and turns its result into
 * LinkOpeners::Opened.
 */
#include "app_state.hpp"

#include <utility>

#include "serial.hpp"

namespace zorvik::config {

UsbDiscovery system_usb_discovery() {
    return [] { return discover_usb(); };
}

LinkOpeners system_link_openers() {
    return {
        [](const std::string& port_name) -> LinkOpeners::Opened {
            auto link = open_serial(port_name);
            // A failed open passes its LinkError on unchanged. A successful one moves the
            // transport out as the Opened value.
            if (!link) return std::unexpected(std::move(link.error()));
            return std::move(*link);
        },
        [](const SocketAddress& address) -> LinkOpeners::Opened {
            auto link = open_tcp(address);
            if (!link) return std::unexpected(std::move(link.error()));
            return std::move(*link);
        },
    };
}

AppState::AppState(UsbDiscovery discovery_fn) : discovery(std::move(discovery_fn)) {
    // An empty discovery function is skipped, so usb_devices starts empty.
    if (discovery) usb_devices = discovery();
}

void log_line(AppState& state, std::string_view text) { log_owned(state, std::string(text)); }

void log_owned(AppState& state, std::string text) {
    state.activity.push_back(std::move(text));
    // A push can put the log at most one line over the limit, so one erase at the front is enough.
    // For example, the 61st line drops the oldest.
    if (state.activity.size() > ACTIVITY_LINES_KEPT) state.activity.erase(state.activity.begin());
}

}  // namespace zorvik::config
