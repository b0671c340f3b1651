#include "registry.hpp"

#include <algorithm>
#include <unordered_map>

#include "forever.hpp"
#include "sync.hpp"

namespace zorvik {
namespace {

struct CallInFlight {
    std::shared_ptr<SharedDevice> device;
    ThreadHold caller;
};

struct DeviceRegistry {
    std::unordered_map<std::uint32_t, DeviceEntry> device_entries;
    std::unordered_map<std::uint32_t, ChannelEntry> channel_entries;
    std::vector<CallInFlight> in_flight;  // see DeviceInFlight
    std::uint32_t last_id = 0;

    // One counter for both kinds of handle. After 2^32 - 1 handles it goes on past 0 and
    // past numbers still registered, so a live handle is never given out twice.
    std::uint32_t next_id() {
        do {
            ++last_id;
        } while (last_id == 0 || device_entries.contains(last_id) || channel_entries.contains(last_id));
        return last_id;
    }
};

struct Registry {
    Mutex mutex;
    std::optional<DeviceRegistry> registry;
};

// Built on first use; never destroyed, so a call racing process exit finds it intact.
constinit Forever<Registry> REGISTRY;

Registry& registry_storage() { return REGISTRY.get([] { return Registry(); }); }

// An empty map still holds the bucket array of its last entries. Given back as soon as the
// map is empty, so that a host that closes its devices and unloads the library leaves no heap
// of ours behind (the registry itself is never destroyed).
template <typename Map>
void shrink_if_empty(Map& map) {
    if (map.empty()) Map().swap(map);
}

template <typename F>
auto with_registry(F&& f) {
    Registry& r = registry_storage();
    std::lock_guard lock(r.mutex);
    if (!r.registry) r.registry.emplace();
    return f(*r.registry);
}

// Closes the link of each call in flight whose thread has ended and forgets the call. The device
// lock is abandoned first, so that no thread still waiting for it can use the link afterwards; a
// device whose lock a running thread holds is left for the next time. `at_unload`: under the
// loader lock, where a link is closed without its Winsock clean-up.
void close_ended(DeviceRegistry& r, bool at_unload) noexcept {
    std::erase_if(r.in_flight, [&](CallInFlight& call) {
        if (!call.caller.ended() || !call.device->mutex.abandon_unless_held()) return false;
        call.device->device.closed->store(true);
        if (auto& link = call.device->device.transport) {
            if (at_unload) link->release_at_unload();
            link.reset();
        }
        return true;
    });
    shrink_if_empty(r.in_flight);
}

}  // namespace

DeviceInFlight::DeviceInFlight(std::shared_ptr<SharedDevice> device) : device_(device.get()) {
    with_registry([&](DeviceRegistry& r) {
        r.in_flight.push_back(CallInFlight{std::move(device), ThreadHold::current()});
        return 0;
    });
}

DeviceInFlight::~DeviceInFlight() {
    if (device_ == nullptr) return;
    with_registry([&](DeviceRegistry& r) {
        std::erase_if(r.in_flight, [&](const CallInFlight& call) { return call.device.get() == device_; });
        shrink_if_empty(r.in_flight);
        return 0;
    });
}

void close_links_of_ended_calls() noexcept {
    Registry* r = REGISTRY.peek();
    if (r == nullptr) return;
    std::lock_guard lock(r->mutex);
    if (r->registry) close_ended(*r->registry, false);
}

std::uint32_t register_device(Device device) { return register_device(std::make_shared<SharedDevice>(std::move(device))); }

std::uint32_t register_device(std::shared_ptr<SharedDevice> shared) {
    DeviceEntry entry{shared, shared->device.closed};
    return with_registry([&](DeviceRegistry& r) {
        const std::uint32_t id = r.next_id();
        r.device_entries.emplace(id, std::move(entry));
        return id;
    });
}

std::uint32_t register_channel(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                               std::uint8_t device_channel) {
    return with_registry([&](DeviceRegistry& r) {
        const std::uint32_t id = r.next_id();
        r.channel_entries.emplace(id, ChannelEntry{device_id, protocol_id, flags, device_channel});
        return id;
    });
}

std::optional<DeviceEntry> device_by_id(std::uint32_t device_id) {
    return with_registry([&](DeviceRegistry& r) -> std::optional<DeviceEntry> {
        auto it = r.device_entries.find(device_id);
        if (it == r.device_entries.end()) return std::nullopt;
        return it->second;
    });
}

std::expected<ChannelRoute, ChannelLookupError> registry_lookup_channel(std::uint32_t channel_id) {
    return with_registry([&](DeviceRegistry& r) -> std::expected<ChannelRoute, ChannelLookupError> {
        auto ch = r.channel_entries.find(channel_id);
        if (ch == r.channel_entries.end()) return std::unexpected(ChannelLookupError::UnknownChannel);
        auto dev = r.device_entries.find(ch->second.device_id);
        if (dev == r.device_entries.end()) return std::unexpected(ChannelLookupError::DeviceGone);
        return ChannelRoute{dev->second.device, dev->second.closed, ch->second.protocol_id, ch->second.flags,
                            ch->second.device_channel};
    });
}

std::optional<std::uint32_t> channel_protocol(std::uint32_t channel_id) {
    return with_registry([&](DeviceRegistry& r) -> std::optional<std::uint32_t> {
        auto ch = r.channel_entries.find(channel_id);
        if (ch == r.channel_entries.end()) return std::nullopt;
        return ch->second.protocol_id;
    });
}

void unregister_channel(std::uint32_t channel_id) {
    with_registry([&](DeviceRegistry& r) {
        r.channel_entries.erase(channel_id);
        shrink_if_empty(r.channel_entries);
        return 0;
    });
}

void release_devices_at_unload() noexcept {
    // Never waits: a registry lock that is not free at once means a host thread is inside a
    // call while the library goes, and the devices are left as they are.
    Registry* r = REGISTRY.peek();
    if (r == nullptr || !r->mutex.try_lock()) return;
    std::lock_guard lock(r->mutex, std::adopt_lock);
    if (!r->registry) return;
    close_ended(*r->registry, true);
    for (auto& [id, entry] : r->registry->device_entries) {
        // Gives back the hold on a holder the host ended, unless a thread took the lock over.
        (void)entry.device->mutex.abandon_unless_held();
        entry.closed->store(true);
        // Closed now, also where a reference outlives the registry's (a thread ended in a call).
        if (auto& link = entry.device->device.transport) {
            link->release_at_unload();
            link.reset();
        }
    }
    r->registry.reset();  // the maps and every Device no thread holds
}

std::optional<TakenDevice> take_device(std::uint32_t device_id) {
    return with_registry([&](DeviceRegistry& r) -> std::optional<TakenDevice> {
        auto dev = r.device_entries.find(device_id);
        if (dev == r.device_entries.end()) return std::nullopt;
        r.in_flight.push_back(CallInFlight{dev->second.device, ThreadHold::current()});
        TakenDevice taken{std::move(dev->second), {}, DeviceInFlight::listed(r.in_flight.back().device.get())};
        r.device_entries.erase(dev);
        std::erase_if(r.channel_entries, [&](const auto& item) {
            if (item.second.device_id != device_id) return false;
            taken.channels.push_back(item.second.device_channel);
            return true;
        });
        shrink_if_empty(r.device_entries);
        shrink_if_empty(r.channel_entries);
        std::sort(taken.channels.begin(), taken.channels.end());
        taken.channels.erase(std::unique(taken.channels.begin(), taken.channels.end()), taken.channels.end());
        return taken;
    });
}

}  // namespace zorvik
