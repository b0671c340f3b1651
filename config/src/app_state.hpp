#pragma once

// The one state object of the configuration program: the open link, what was last read from
// the unit, the texts being typed and the activity log. The window builds it once and hands
// it to every frame; the drawing only reads it and edits plain view state (selection, typed
// texts, show flags), while every change that talks to the unit goes through actions.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.hpp"
#include "discover.hpp"
#include "tcp.hpp"
#include "transport.hpp"

namespace zorvik::config {

// The activity log keeps this many lines, the newest ones.
inline constexpr std::size_t ACTIVITY_LINES_KEPT = 60;

// Only from ESP firmware 1.0.4 on can the unit tell its BLE passkey.
inline constexpr std::uint32_t PASSKEY_READ_FIRMWARE = 0x010004;

// What was last read about the unit; all fields are set together by a refresh.
struct Identity {
    std::string serial;
    std::uint32_t esp_fw = 0;     // packed major << 16 | minor << 8 | patch
    std::uint32_t stm32_fw = 0;   // packed the same way
    std::uint32_t protocols = 0;  // capability bits: 1 CAN, 2 CAN FD, 4 ISO 15765, 8 ISO 9141,
                                  // 16 ISO 14230, 32 TP2.0 / KWP2000
    std::uint32_t vehicle_mv = 0;  // 0 when the supply could not be read
    bool factory_passkey = false;  // the unit still runs on its factory BLE passkey
    std::uint8_t hw_rev = 0;

    bool operator==(const Identity&) const = default;
};

// The unit's access point as last read or drawn.
struct Credentials {
    std::string ssid;
    std::string passphrase;

    bool operator==(const Credentials&) const = default;
};

// Which confirmation window is open; the value of `pending_confirm`.
enum class ConfirmKind : std::uint8_t {
    NewPassphrase = 0,  // new access point passphrase
    RandomPasskey = 1,  // new random BLE passkey
    FactoryReset = 2,
    None = 3,           // no window
};

// A texture the GUI toolkit uploaded (its own id, kept as an integer so that no toolkit type
// reaches this header) with the image's size in pixels.
struct TextureHandle {
    std::uintptr_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// USB discovery as the state runs it: at start-up and on every rescan. Tests hand in a fake.
using UsbDiscovery = std::function<std::vector<UsbCandidate>()>;
// The platform's discover_usb().
UsbDiscovery system_usb_discovery();

// How a connect opens its transport: open_serial and open_tcp unless a test routes them
// elsewhere (the access point's address to a local simulator, say).
struct LinkOpeners {
    using Opened = std::expected<std::unique_ptr<Transport>, LinkError>;
    std::function<Opened(const std::string& port_name)> serial;
    std::function<Opened(const SocketAddress& address)> tcp;
};
LinkOpeners system_link_openers();

struct AppState {
    // Runs `discovery` once for the first list of USB ports.
    explicit AppState(UsbDiscovery discovery = system_usb_discovery());

    std::optional<TextureHandle> logo;  // the header logo, when the embedded image decoded
    UsbDiscovery discovery;
    LinkOpeners openers = system_link_openers();
    std::vector<UsbCandidate> usb_devices;  // the last scan, in discovery order
    std::string wifi_target = "wifi";
    std::string link_name;      // port or socket address of the last link opened; outlives it
    std::string name_entry;     // the Bluetooth name field
    std::string passkey_entry;  // the new-passkey field; emptied once a passkey was set
    std::vector<std::string> activity;  // oldest first, at most ACTIVITY_LINES_KEPT
    std::unique_ptr<Device> link;       // absent when not connected
    std::optional<Identity> identity;
    std::optional<Credentials> credentials;
    std::optional<std::uint32_t> passkey;
    // Below usb_devices.size(): that port; equal to it (or above): the WiFi access point entry.
    std::size_t selected_device = 0;
    bool link_is_wifi = false;  // the open (or last opened) link is the TCP link
    bool wifi_mode = true;      // the unit's mode as last read or set; false = USB mode
    bool show_passphrase = false;
    bool show_passkey = false;
    ConfirmKind pending_confirm = ConfirmKind::None;

    // Derived each time they are needed.
    bool connected() const { return link != nullptr; }
    bool usb_connected() const { return connected() && !link_is_wifi; }
    bool fw_passkey_ok() const { return identity && identity->esp_fw >= PASSKEY_READ_FIRMWARE; }
    bool wifi_entry_selected() const { return selected_device >= usb_devices.size(); }
};

// Append one line to the activity log, dropping the oldest beyond ACTIVITY_LINES_KEPT.
void log_line(AppState& state, std::string_view text);
void log_owned(AppState& state, std::string text);

}  // namespace zorvik::config
