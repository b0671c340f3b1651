// PassThruOpen and PassThruClose.
#include <fmt/format.h>

#include <list>
#include <mutex>

#include "bodies.hpp"
#include "discover.hpp"
#include "forever.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "route.hpp"
#include "serial.hpp"
#include "target.hpp"
#include "tcp.hpp"
#include "wlan.hpp"

namespace zorvik {
namespace {

inline constexpr std::uint16_t USB_VENDOR_ID = 0x303A;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x6B2E;

// The WiFi settings a TCP open changed, kept until its close puts them back.
struct OpenRecord {
    std::uint32_t device_id;
    WifiTuning tuning;
};

struct OpenRecords {
    Mutex mutex;
    std::list<OpenRecord> records;  // in order of creation
};

constinit Forever<OpenRecords> OPEN_RECORDS;

OpenRecords& open_records() { return OPEN_RECORDS.get([] { return OpenRecords(); }); }
OpenRecords* open_records_if_built() { return OPEN_RECORDS.peek(); }

struct OpenedLink {
    std::unique_ptr<Transport> transport;
    std::string name;
    bool tcp = false;
};

std::expected<OpenedLink, Status> open_link(const LinkTarget& target) {
    if (const auto* invalid = std::get_if<InvalidTarget>(&target)) {
        set_last_error(invalid->sentence);
        return std::unexpected(ERR_DEVICE_NOT_CONNECTED);
    }
    if (const auto* tcp = std::get_if<TcpTarget>(&target)) {
        std::string name = tcp->address.to_string();
        auto link = open_tcp(tcp->address);
        if (!link) {
            set_last_error(fmt::format(
                "{} could not be reached ({}): this PC must be joined to the device's WiFi access point", name,
                link.error().text));
            return std::unexpected(ERR_DEVICE_NOT_CONNECTED);
        }
        return OpenedLink{std::move(*link), std::move(name), true};
    }
    std::string port;
    if (const auto* serial = std::get_if<SerialTarget>(&target)) {
        port = serial->port;
    } else {
        auto candidates = discover_usb();
        if (candidates.empty()) {
            set_last_error(fmt::format("no ZORVIK Vantrel found (VID 0x{:04X}, PID 0x{:04X})", USB_VENDOR_ID,
                                       USB_PRODUCT_ID));
            return std::unexpected(ERR_DEVICE_NOT_CONNECTED);
        }
        port = candidates.front().port_name;
    }
    auto link = open_serial(port);
    if (!link) {
        set_last_error(fmt::format("{} could not be opened: {}", port, link.error().text));
        return std::unexpected(ERR_DEVICE_IN_USE);
    }
    return OpenedLink{std::move(*link), std::move(port), false};
}

// Clears device channels an earlier session may have left connected; stops at the first
// sign that the interface does not take DISCONNECT here.
void sweep_stale_channels(Device& device) {
    for (std::uint8_t channel = 1; channel <= 8; ++channel) {
        auto reply = device.call(channel, CMD_DISCONNECT, {}, 300);
        if (!reply && (reply.error().kind == RequestError::Kind::NoAnswer ||
                       reply.error().kind == RequestError::Kind::Link)) {
            return;
        }
    }
}

}  // namespace

Status open_device(const void* name, std::uint32_t* device_id) {
    if (device_id == nullptr) {
        set_last_error("pDeviceID is null");
        return ERR_NULL_PARAMETER;
    }
    // An open or close that the host ended inside its call left its link open; a COM port
    // would refuse this open.
    close_links_of_ended_calls();
    auto link = open_link(resolve_target(select_target_text(static_cast<const char*>(name))));
    if (!link) return link.error();

    auto shared = std::make_shared<SharedDevice>(Device(std::move(link->transport)));
    std::optional<DeviceInFlight> in_flight(std::in_place, shared);
    Device& device = shared->device;
    device.set_target(link->name, link->tcp);
    if (!link->tcp) device.drain_link(20, 120);

    auto ping = device.call(0, CMD_PING, {}, 500);
    if (!ping && ping.error().kind == RequestError::Kind::NoAnswer) {
        device.drain_link(20, 120);
        ping = device.call(0, CMD_PING, {}, 500);
        if (!ping && ping.error().kind == RequestError::Kind::NoAnswer) {
            set_last_error(fmt::format("{} did not answer a ping", link->name));
            return ERR_DEVICE_NOT_CONNECTED;
        }
    }
    if (!ping) return status_of(ping.error());

    sweep_stale_channels(device);
    // A refusal or silence in the sweep is no reason to fail, but a link that died is: every
    // call on the device would fail with it.
    if (device.link_error) return status_of(RequestError::link(*device.link_error));

    const std::uint32_t id = register_device(std::move(shared));
    in_flight.reset();
    *device_id = id;
    set_last_error("");

    if (link->tcp) {
        WifiTuning tuning = tune_wifi();
        if (!tuning.notes.empty()) set_last_error_if_empty(fmt::format("{}", fmt::join(tuning.notes, "; ")));
        OpenRecords& records = open_records();
        std::lock_guard lock(records.mutex);
        records.records.push_back(OpenRecord{id, std::move(tuning)});
    }
    return STATUS_NOERROR;
}

void release_at_unload() noexcept {
    release_devices_at_unload();
    // The records of tunings that hold nothing of the system's (no WLAN client, no power
    // scheme) are plain memory. The others stay: putting settings back talks to system
    // services, which is not done under the loader lock, and nothing is put back without a
    // close anyway.
    OpenRecords* records = open_records_if_built();
    if (records == nullptr || !records->mutex.try_lock()) return;
    std::lock_guard lock(records->mutex, std::adopt_lock);
    records->records.remove_if([](const OpenRecord& r) { return !r.tuning.wlan && !r.tuning.power; });
}

Status close_device(std::uint32_t device_id) {
    auto taken = take_device(device_id);
    if (!taken) {
        set_last_error("unknown device handle");
        return ERR_INVALID_DEVICE_ID;
    }

    // Stop a call in flight on another thread first: it sees the flag within one read slice
    // and lets go of the device lock.
    DeviceEntry& entry = taken->entry;
    entry.closed->store(true);
    if (!entry.device->mutex.lock_unless_abandoned()) {
        // A thread ended inside a call on the device left it in any state: nothing more is
        // sent, and the link is closed here, since that thread's references keep the Device.
        entry.device->device.transport.reset();
    } else {
        std::lock_guard lock(entry.device->mutex, std::adopt_lock);
        entry.closed->store(false);
        Device& device = entry.device->device;
        const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
        for (std::uint8_t channel : taken->channels) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const std::uint32_t timeout = left > 100 ? static_cast<std::uint32_t>(left) : 100;
            // The sends share the budget: an interface that stops taking bytes must not hold
            // the close for a send time-out per channel. A send that does not finish in what
            // is left, or a link that failed, ends the sweep; any answer, even one too short
            // to read, and silence do not.
            auto reply = device.call(channel, CMD_DISCONNECT, {}, timeout, {}, deadline);
            if (!reply && reply.error().link_failed) break;
        }
        entry.closed->store(true);
    }
    taken.reset();  // the link closes here unless a late call still holds the device

    std::optional<OpenRecord> record;
    {
        OpenRecords& records = open_records();
        std::lock_guard lock(records.mutex);
        for (auto it = records.records.begin(); it != records.records.end(); ++it) {
            if (it->device_id == device_id) {
                record.emplace(std::move(*it));
                records.records.erase(it);
                break;
            }
        }
    }
    if (record) {
        auto texts = restore_wifi(record->tuning);
        if (!texts.empty()) {
            set_last_error_if_empty(fmt::format("WiFi settings not put back: {}", fmt::join(texts, "; ")));
        }
    }
    return STATUS_NOERROR;
}

}  // namespace zorvik
