#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device.hpp"
#include "fair_mutex.hpp"

namespace zorvik {

// A Device behind its own lock, shared by the registry and every call working on it.
struct SharedDevice {
    explicit SharedDevice(Device d) : device(std::move(d)) {}
    FairMutex mutex;  // held for a whole call, granted first come first served
    Device device;
};

struct DeviceEntry {
    std::shared_ptr<SharedDevice> device;
    std::shared_ptr<std::atomic<bool>> closed;  // the Device's own flag, raised without its lock
};

struct ChannelEntry {
    std::uint32_t device_id = 0;
    std::uint32_t protocol_id = 0;
    std::uint32_t flags = 0;
    std::uint8_t device_channel = 0;
};

// Where a ChannelID leads.
struct ChannelRoute {
    std::shared_ptr<SharedDevice> device;
    std::shared_ptr<std::atomic<bool>> closed;
    std::uint32_t protocol_id = 0;
    std::uint32_t flags = 0;
    std::uint8_t device_channel = 0;
};

enum class ChannelLookupError { UnknownChannel, DeviceGone };

// An open before its device is registered, or a close after it took the device out: a call
// whose device no lookup finds. The host may end its thread inside the call (a ping or a
// disconnect waits up to a second for the interface), and the link would then stay open for the
// life of the process, a COM port taken for good. So while the call runs the registry keeps the
// device with a hold on the calling thread (ThreadHold), and the next open and FreeLibrary close
// the link of every such call whose thread has ended. Dropping it forgets the device.
class DeviceInFlight {
public:
    explicit DeviceInFlight(std::shared_ptr<SharedDevice> device);
    DeviceInFlight(DeviceInFlight&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
    DeviceInFlight(const DeviceInFlight&) = delete;
    DeviceInFlight& operator=(const DeviceInFlight&) = delete;
    DeviceInFlight& operator=(DeviceInFlight&&) = delete;
    ~DeviceInFlight();

    // For the registry: one that it listed itself under its lock.
    static DeviceInFlight listed(const SharedDevice* device) noexcept { return DeviceInFlight(device); }

private:
    explicit DeviceInFlight(const SharedDevice* device) noexcept : device_(device) {}
    const SharedDevice* device_;
};

struct TakenDevice {
    DeviceEntry entry;
    std::vector<std::uint8_t> channels;  // ascending, without duplicates
    DeviceInFlight in_flight;            // the close in progress
};

// The process-wide handle registry. Each operation takes the registry lock for its own short
// duration only and never touches a Device's lock.
std::uint32_t register_device(Device device);
std::uint32_t register_device(std::shared_ptr<SharedDevice> device);
std::uint32_t register_channel(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                               std::uint8_t device_channel);
std::optional<DeviceEntry> device_by_id(std::uint32_t device_id);
std::expected<ChannelRoute, ChannelLookupError> registry_lookup_channel(std::uint32_t channel_id);
std::optional<std::uint32_t> channel_protocol(std::uint32_t channel_id);
void unregister_channel(std::uint32_t channel_id);
// Takes the device out with its channels; it stays known as a close in progress while the
// result lives.
std::optional<TakenDevice> take_device(std::uint32_t device_id);
// Closes the link of every open or close in progress whose thread has ended (see
// DeviceInFlight), and forgets them.
void close_links_of_ended_calls() noexcept;

// For the host's FreeLibrary without PassThruClose (DllMain, under the loader lock): closes
// the link of every device still registered and of every open or close whose thread ended,
// sending nothing and waiting for nothing, and gives back the registry's memory. The registry
// is empty afterwards.
void release_devices_at_unload() noexcept;

}  // namespace zorvik
