// PassThruStartMsgFilter, PassThruStopMsgFilter, PassThruStartPeriodicMsg and
// PassThruStopPeriodicMsg. Filters and periodic messages live in the interface: the library
// checks the arguments, sends one command and hands back the id the interface chose. It keeps
// no list of its own, so a stop is sent for any id in 1..255 and the interface decides.
#include <algorithm>

#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

constexpr std::uint32_t FILTER_MSG_MAX = 12;
constexpr std::uint32_t PERIODIC_MSG_MAX = 12;
constexpr std::uint32_t COMMAND_TIMEOUT_MS = 1000;

// A DataSize as far as Data can hold it; anything above is shown as the array's size.
std::uint32_t capped_size(const PASSTHRU_MSG& msg) {
    return std::min<std::uint32_t>(msg.DataSize, PASSTHRU_DATA_SIZE);
}

void append(std::vector<std::uint8_t>& out, const PASSTHRU_MSG& msg, std::uint32_t count) {
    out.insert(out.end(), msg.Data, msg.Data + count);
}

bool valid_handle(std::uint32_t id) { return id >= 1 && id <= 255; }

}  // namespace

Status start_filter(std::uint32_t channel_id, std::uint32_t filter_type, const PASSTHRU_MSG* mask,
                    const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flow_control, std::uint32_t* filter_id) {
    if (filter_id == nullptr) {
        set_last_error("pFilterID is null");
        return ERR_NULL_PARAMETER;
    }
    if (mask == nullptr || pattern == nullptr) {
        set_last_error("mask and pattern are required");
        return ERR_NULL_PARAMETER;
    }
    if (filter_type != PASS_FILTER && filter_type != BLOCK_FILTER && filter_type != FLOW_CONTROL_FILTER) {
        set_last_error("unknown filter type");
        return ERR_INVALID_FILTER_ID;
    }
    if (filter_type == FLOW_CONTROL_FILTER && flow_control == nullptr) {
        set_last_error("FLOW_CONTROL_FILTER requires pFlowControlMsg");
        return ERR_NO_FLOW_CONTROL;
    }
    // A flow-control message given with a pass or block filter is sent as well.
    const std::uint32_t m = capped_size(*mask);
    const std::uint32_t p = capped_size(*pattern);
    const std::uint32_t f = flow_control != nullptr ? capped_size(*flow_control) : 0;
    if (m > FILTER_MSG_MAX || p > FILTER_MSG_MAX || f > FILTER_MSG_MAX) {
        set_last_error(fmt::format("filter messages are at most 12 bytes: mask {}, pattern {}, flow control {}", m,
                                   p, f));
        return ERR_INVALID_MSG;
    }
    if (mask->DataSize != pattern->DataSize || mask->TxFlags != pattern->TxFlags) {
        set_last_error(fmt::format(
            "mask and pattern must share DataSize and TxFlags: mask {} bytes flags {:#x}, pattern {} bytes flags {:#x}",
            mask->DataSize, mask->TxFlags, pattern->DataSize, pattern->TxFlags));
        return ERR_INVALID_MSG;
    }
    if (filter_type == FLOW_CONTROL_FILTER) {
        auto route = lookup_channel(channel_id);
        if (!route) return route.error();
        if (route->protocol_id != ISO15765) {
            set_last_error(
                fmt::format("FLOW_CONTROL_FILTER is for ISO15765; this is a protocol {} channel", route->protocol_id));
            return ERR_INVALID_FILTER_ID;
        }
    }

    std::vector<std::uint8_t> payload;
    payload.reserve(20 + m + p + f);
    put_u32(payload, filter_type);
    put_u32(payload, m);
    put_u32(payload, p);
    put_u32(payload, f);
    append(payload, *mask, m);
    append(payload, *pattern, p);
    if (flow_control != nullptr) append(payload, *flow_control, f);
    put_u32(payload, mask->TxFlags);

    auto reply = channel_request(channel_id, CMD_START_FILTER, payload, COMMAND_TIMEOUT_MS);
    if (!reply) return reply.error();
    if (reply->empty()) {
        set_last_error("device did not return a filter id");
        return ERR_FAILED;
    }
    *filter_id = (*reply)[0];
    return STATUS_NOERROR;
}

Status stop_filter(std::uint32_t channel_id, std::uint32_t filter_id) {
    if (!valid_handle(filter_id)) {
        set_last_error("unknown filter handle");
        return ERR_INVALID_FILTER_ID;
    }
    const std::uint8_t id = static_cast<std::uint8_t>(filter_id);
    return channel_command(channel_id, CMD_STOP_FILTER, {&id, 1});
}

Status start_periodic(std::uint32_t channel_id, const PASSTHRU_MSG* msg, std::uint32_t* msg_id,
                      std::uint32_t interval) {
    if (msg == nullptr || msg_id == nullptr) {
        set_last_error("pMsg or pMsgID is null");
        return ERR_NULL_PARAMETER;
    }
    if (interval < 5 || interval > 65535) {
        set_last_error("interval must be 5..65535 ms");
        return ERR_INVALID_TIME_INTERVAL;
    }
    if (msg->DataSize > PASSTHRU_DATA_SIZE) {
        set_last_error("DataSize is larger than PASSTHRU_MSG.Data");
        return ERR_INVALID_MSG;
    }
    if (msg->DataSize == 0) {
        set_last_error("a periodic message with no data");
        return ERR_INVALID_MSG;
    }
    if (msg->DataSize > PERIODIC_MSG_MAX) {
        set_last_error(fmt::format("a periodic message is at most 12 bytes including the id, not {}", msg->DataSize));
        return ERR_INVALID_MSG;
    }

    std::vector<std::uint8_t> payload;
    payload.reserve(4 + msg->DataSize);
    put_u32(payload, interval);
    append(payload, *msg, msg->DataSize);

    // Known from the answer on, before the first transmission: with loopback on, its copies are
    // marked as long as it runs.
    // Sent with a 29-bit identifier when its TxFlags or the channel's connect flags say so.
    const auto route = lookup_channel(channel_id);
    const bool ext_id = ((msg->TxFlags | (route ? route->flags : 0)) & CAN_29BIT_ID) != 0;
    auto reply = channel_request(channel_id, CMD_START_PERIODIC, payload, COMMAND_TIMEOUT_MS,
                                 [&](ChannelState& state, const Reply& answer) {
                                     if (answer.data.empty()) return;
                                     state.copies.add_periodic(answer.data[0], {msg->Data, msg->DataSize}, ext_id);
                                 });
    if (!reply) return reply.error();
    if (reply->empty()) {
        set_last_error("device did not return a periodic message id");
        return ERR_FAILED;
    }
    *msg_id = (*reply)[0];
    return STATUS_NOERROR;
}

Status stop_periodic(std::uint32_t channel_id, std::uint32_t msg_id) {
    if (!valid_handle(msg_id)) {
        set_last_error("unknown periodic message handle");
        return ERR_INVALID_MSG_ID;
    }
    const std::uint8_t id = static_cast<std::uint8_t>(msg_id);
    return channel_command(channel_id, CMD_STOP_PERIODIC, {&id, 1},
                           [id](ChannelState& state, const Reply&) { state.copies.remove_periodic(id); });
}

}  // namespace zorvik
