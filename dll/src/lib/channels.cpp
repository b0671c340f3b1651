// PassThruConnect and PassThruDisconnect.
#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

constexpr std::uint32_t DISCONNECT_TIMEOUT_MS = 1000;

}  // namespace

Status connect_channel(std::uint32_t device_id, std::uint32_t protocol_id, std::uint32_t flags,
                       std::uint32_t baud_rate, std::uint32_t* channel_id) {
    if (channel_id == nullptr) {
        set_last_error("pChannelID is null");
        return ERR_NULL_PARAMETER;
    }
    switch (protocol_id) {
        case ISO9141: case ISO14230: case CAN: case ISO15765: case TP2_0:
            break;
        default:
            set_last_error(fmt::format("protocol {} is not supported", protocol_id));
            return ERR_INVALID_PROTOCOL_ID;
    }
    std::vector<std::uint8_t> payload;
    put_u32(payload, protocol_id);
    put_u32(payload, flags);
    put_u32(payload, baud_rate);

    auto entry = lookup_device(device_id);
    if (!entry) return entry.error();

    std::uint8_t device_channel = 0;
    {
        std::lock_guard lock(entry->device->mutex);
        Device& device = entry->device->device;
        // Whatever an earlier use of the returned channel byte left queued is not this
        // channel's. It is forgotten at the answer's place in the stream, so that messages of
        // the new channel behind the answer in the same read are kept.
        auto reply = device.call(0, CMD_CONNECT, payload, 1000, [&](const Reply& answer) {
            if (!answer.data.empty()) device.drop_channel(answer.data[0]);
        });
        if (!reply) {
            if (reply.error().kind == RequestError::Kind::Status && reply.error().status == 1 && device.is_tcp) {
                set_last_error("the device is in USB mode: switch it to WiFi mode in the ZORVIK configuration app");
                return ERR_NOT_SUPPORTED;
            }
            return status_of(reply.error());
        }
        if (reply->empty()) {
            set_last_error("device did not return a channel");
            return ERR_FAILED;
        }
        device_channel = (*reply)[0];
    }
    *channel_id = register_channel(device_id, protocol_id, flags, device_channel);
    return STATUS_NOERROR;
}

Status disconnect_channel(std::uint32_t channel_id) {
    auto route = lookup_channel(channel_id);
    if (!route) return route.error();
    std::expected<std::vector<std::uint8_t>, RequestError> reply;
    {
        std::lock_guard lock(route->device->mutex);
        Device& device = route->device->device;
        const std::uint8_t channel = route->device_channel;
        // The channel's receive state goes at the answer's place in the stream, in the same
        // hold of the device: a connect waiting for the device may get the same channel byte
        // next, and what the interface sends it must not be taken by this disconnect.
        reply = device.call(channel, CMD_DISCONNECT, {}, DISCONNECT_TIMEOUT_MS,
                            [&](const Reply&) { device.drop_channel(channel); });
    }
    // A failure keeps the channel and its receive state, so the application may try again.
    if (!reply) return status_of(reply.error());
    unregister_channel(channel_id);
    return STATUS_NOERROR;
}

}  // namespace zorvik
