// PassThruReadMsgs: waits through the receive pump, then hands out the channel's messages,
// oldest first, and reports losses and the channel's bus faults.
#include <cstring>

#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "msg_data.hpp"
#include "registry.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

std::uint32_t rx_status(const RxMessage& msg, std::uint32_t protocol_id, std::uint32_t flags) {
    if (msg.ext_id) return CAN_29BIT_ID;
    if (protocol_id != CAN && protocol_id != ISO15765) return 0;
    if ((flags & (CAN_29BIT_ID | CAN_ID_BOTH)) == CAN_29BIT_ID) return CAN_29BIT_ID;
    const auto& d = msg.frame.payload;
    if (d.size() >= 4) {
        const std::uint32_t id = static_cast<std::uint32_t>(d[0]) << 24 | static_cast<std::uint32_t>(d[1]) << 16 |
                                 static_cast<std::uint32_t>(d[2]) << 8 | d[3];
        if (id >= 0x800) return CAN_29BIT_ID;
    }
    return 0;
}

}  // namespace

Status read_msgs(std::uint32_t channel_id, PASSTHRU_MSG* msgs, std::uint32_t* num_msgs, std::uint32_t timeout) {
    if (msgs == nullptr || num_msgs == nullptr) {
        set_last_error("pMsg or pNumMsgs is null");
        return ERR_NULL_PARAMETER;
    }
    const std::uint32_t want = *num_msgs;
    *num_msgs = 0;
    if (want == 0) return STATUS_NOERROR;

    auto route = lookup_channel(channel_id);
    if (!route) return route.error();

    std::lock_guard lock(route->device->mutex);
    Device& device = route->device->device;
    ReceiveBatch batch = pump_until_messages(device, route->device_channel, timeout, want);
    bool lost = batch.overflow;

    std::uint32_t k = 0;
    for (const RxMessage& rx : batch.messages) {
        // The application's array is stepped by sizeof(PASSTHRU_MSG), 4152 bytes.
        PASSTHRU_MSG& slot = msgs[k];
        std::memset(&slot, 0, sizeof slot);
        slot.ProtocolID = route->protocol_id;
        if (!set_msg_data(slot, rx.frame.payload)) {
            lost = true;  // over-long: dropped, and the slot takes the next message
            continue;
        }
        slot.Timestamp = rx.timestamp;
        slot.ExtraDataIndex = slot.DataSize;
        slot.RxStatus = (rx.tx_copy ? TX_MSG_TYPE : 0) | rx_status(rx, route->protocol_id, route->flags);
        ++k;
    }
    *num_msgs = k;

    if (lost) {
        // Worded without the heap: the loss has left the device, and this is its one report.
        set_last_error(batch.loss.reason == LOSS_NONE ? std::string_view("messages were lost before they could be delivered")
                                                      : loss_text(batch.loss).view());
        return ERR_BUFFER_OVERFLOW;
    }
    if (k > 0) return STATUS_NOERROR;
    if (batch.link_error) {
        set_last_error(fmt::format("link error: {}", *batch.link_error));
        return ERR_DEVICE_NOT_CONNECTED;
    }
    set_last_error(fmt::format("no messages available{}", fault_suffix(device, route->device_channel)));
    return ERR_BUFFER_EMPTY;
}

}  // namespace zorvik
