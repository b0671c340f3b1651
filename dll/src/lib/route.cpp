#include "route.hpp"

#include <fmt/format.h>

#include "last_error.hpp"

namespace zorvik {

Status status_of(const RequestError& error) {
    switch (error.kind) {
        case RequestError::Kind::NoAnswer:
            set_last_error("the device did not respond");
            return ERR_TIMEOUT;
        case RequestError::Kind::Status:
            set_last_error(fmt::format("device returned status 0x{:02X}", error.status));
            return error.status < 0x1B ? static_cast<Status>(error.status) : ERR_FAILED;
        case RequestError::Kind::Closed:
            set_last_error("the device was closed while this call was in flight");
            return ERR_DEVICE_NOT_CONNECTED;
        case RequestError::Kind::Link:
            set_last_error(fmt::format("link error: {}", error.text));
            return ERR_DEVICE_NOT_CONNECTED;
    }
    throw std::logic_error("unknown request error");
}

std::expected<DeviceEntry, Status> lookup_device(std::uint32_t device_id) {
    auto entry = device_by_id(device_id);
    if (!entry) {
        set_last_error("unknown device handle");
        return std::unexpected(ERR_INVALID_DEVICE_ID);
    }
    return std::move(*entry);
}

std::expected<ChannelRoute, Status> lookup_channel(std::uint32_t channel_id) {
    auto route = registry_lookup_channel(channel_id);
    if (route) return std::move(*route);
    if (route.error() == ChannelLookupError::UnknownChannel) {
        set_last_error("unknown channel handle");
        return std::unexpected(ERR_INVALID_CHANNEL_ID);
    }
    set_last_error("channel outlived its device");
    return std::unexpected(ERR_INVALID_DEVICE_ID);
}

std::expected<std::vector<std::uint8_t>, Status> channel_request(std::uint32_t channel_id, std::uint8_t command,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint32_t timeout_ms,
                                                                 const OnChannelAnswer& on_answer,
                                                                 const WordFailure& word) {
    auto route = lookup_channel(channel_id);
    if (!route) return std::unexpected(route.error());
    std::expected<std::vector<std::uint8_t>, RequestError> reply;
    {
        std::lock_guard lock(route->device->mutex);
        Device& device = route->device->device;
        const std::uint8_t channel = route->device_channel;
        Device::OnAnswer at_answer;
        if (on_answer) at_answer = [&](const Reply& answer) { on_answer(device.channels[channel], answer); };
        reply = device.call(channel, command, payload, timeout_ms, at_answer);
    }
    if (!reply) {
        if (word) {
            if (auto status = word(reply.error())) return std::unexpected(*status);
        }
        return std::unexpected(status_of(reply.error()));
    }
    return std::move(*reply);
}

Status channel_command(std::uint32_t channel_id, std::uint8_t command, std::span<const std::uint8_t> payload,
                       const OnChannelAnswer& on_answer) {
    auto reply = channel_request(channel_id, command, payload, 1000, on_answer);
    return reply ? STATUS_NOERROR : reply.error();
}

std::string fault_suffix(const Device& device, std::uint8_t device_channel) {
    if (!fault_is_newer(device, device_channel)) return {};
    auto fault = current_fault(device, device_channel);
    if (!fault) return {};
    return fmt::format(" - {}", bus_fault_text(*fault));
}

}  // namespace zorvik
