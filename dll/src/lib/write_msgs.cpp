// PassThruWriteMsgs: one CMD_WRITE per message, in array order, under one device lock; with a
// Timeout, each accepted message waits for its transmit report.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "bodies.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

using std::chrono::milliseconds;

// Floors of a WRITE request's time-out and of the transmit-report wait after its response.
constexpr std::uint32_t SERIAL_REQUEST_FLOOR_MS = 50;
constexpr std::uint32_t TCP_REQUEST_FLOOR_MS = 1500;
constexpr milliseconds SERIAL_REPORT_FLOOR{50};
constexpr milliseconds TCP_REPORT_FLOOR{500};

// The DataSize range a message of the channel's protocol may have.
struct SizeRange {
    std::uint32_t min;
    std::uint32_t max;
};

SizeRange size_range(std::uint32_t protocol_id) {
    switch (protocol_id) {
        case CAN: return {4, 12};
        case ISO15765:
        case TP2_0: return {4, 4099};
        default: return {0, static_cast<std::uint32_t>(PASSTHRU_DATA_SIZE)};
    }
}

// Whole milliseconds from now to the deadline, rounded down, 0 once it has passed.
std::uint32_t remaining_ms(Clock::time_point deadline, Clock::time_point now) {
    if (now >= deadline) return 0;
    const auto ms = std::chrono::duration_cast<milliseconds>(deadline - now).count();
    return static_cast<std::uint32_t>(
        std::min<decltype(ms)>(ms, std::numeric_limits<std::uint32_t>::max()));
}

// `status_of`'s wording, followed by the channel's fault suffix when there is one.
Status request_failure(const RequestError& error, const Device& device, std::uint8_t device_channel) {
    const Status status = status_of(error);
    if (std::string suffix = fault_suffix(device, device_channel); !suffix.empty()) {
        set_last_error(last_error_text() + suffix);
    }
    return status;
}

// With loopback on, the message's copy is looked for among what the channel receives; 0 when off.
// The unit sends a message with a 29-bit identifier when its TxFlags or the channel's connect
// flags say so.
std::uint64_t expect_copy(Device& device, const ChannelRoute& route, const PASSTHRU_MSG& m) {
    auto it = device.channels.find(route.device_channel);
    if (it == device.channels.end()) return 0;
    return it->second.copies.expect({m.Data, m.DataSize}, ((m.TxFlags | route.flags) & CAN_29BIT_ID) != 0);
}

void forget_copy(Device& device, std::uint8_t device_channel, std::uint64_t copy) {
    if (copy == 0) return;
    if (auto it = device.channels.find(device_channel); it != device.channels.end()) it->second.copies.forget(copy);
}

// Sends the messages in turn; `written` counts those that went out.
Status write_all_messages(Device& device, const ChannelRoute& route, const PASSTHRU_MSG* msgs, std::uint32_t n,
                          std::uint32_t timeout, Clock::time_point deadline, std::uint32_t& written) {
    const SizeRange range = size_range(route.protocol_id);
    const std::uint32_t request_floor = device.is_tcp ? TCP_REQUEST_FLOOR_MS : SERIAL_REQUEST_FLOOR_MS;
    const milliseconds report_floor = device.is_tcp ? TCP_REPORT_FLOOR : SERIAL_REPORT_FLOOR;
    std::vector<std::uint8_t> payload;

    for (std::uint32_t i = 0; i < n; ++i) {
        // The application's array is stepped by sizeof(PASSTHRU_MSG), 4152 bytes.
        const PASSTHRU_MSG& m = msgs[i];
        const std::uint32_t protocol_id = m.ProtocolID;
        const std::uint32_t data_size = m.DataSize;
        if (protocol_id != route.protocol_id) {
            set_last_error(fmt::format("message {} is protocol {} on a protocol {} channel", i, protocol_id,
                                       route.protocol_id));
            return ERR_MSG_PROTOCOL_ID;
        }
        if (data_size > PASSTHRU_DATA_SIZE) {
            set_last_error(fmt::format("message {} declares DataSize {} but PASSTHRU_MSG.Data holds {}", i,
                                       data_size, PASSTHRU_DATA_SIZE));
            return ERR_INVALID_MSG;
        }
        if (data_size < range.min || data_size > range.max) {
            set_last_error(fmt::format("message {}: DataSize {} is outside 4..={} for protocol {}", i, data_size,
                                       range.max, route.protocol_id));
            return ERR_INVALID_MSG;
        }
        const std::uint32_t remaining = remaining_ms(deadline, Clock::now());
        if (i > 0 && remaining == 0) {
            set_last_error(fmt::format("{} of {} messages were written before the timeout", written, n));
            return ERR_TIMEOUT;
        }

        payload.clear();
        payload.reserve(8 + data_size);
        put_u32(payload, m.TxFlags);
        put_u32(payload, data_size);
        payload.insert(payload.end(), m.Data, m.Data + data_size);
        const std::uint32_t request_timeout = std::max(remaining, request_floor);

        // Expected before the request goes: the interface may send the copy ahead of its answer.
        const std::uint64_t copy = expect_copy(device, route, m);
        auto reply = device.request(route.device_channel, CMD_WRITE, payload, request_timeout, [&](const Reply& r) {
            if (copy != 0) device.channels[route.device_channel].copies.tag(copy, r.seq);
        });
        if (!reply) {
            forget_copy(device, route.device_channel, copy);
            return request_failure(reply.error(), device, route.device_channel);
        }
        if (reply->data.empty() || timeout == 0 || reply->data[0] != 0) {
            ++written;
            continue;
        }

        const Clock::time_point latest = std::max(deadline, Clock::now() + report_floor);
        auto report = await_tx_report(device, route.device_channel, reply->seq, latest);
        if (report && *report == 0) {
            ++written;
            continue;
        }
        if (report) {
            forget_copy(device, route.device_channel, copy);
            const std::uint8_t s = *report;
            const char* reason = s == 9 ? "the ECU never sent flow control" : "the device gave the transmission up";
            set_last_error(fmt::format("message {} was not transmitted: {} (device status 0x{:02X}){}", i, reason, s,
                                       fault_suffix(device, route.device_channel)));
            return s < 27 ? static_cast<Status>(s) : ERR_FAILED;
        }
        if (report.error().kind == RequestError::Kind::NoAnswer) {
            // Still going out: its copy may come.
            set_last_error(fmt::format(
                "message {} was accepted by the device but had not been transmitted when the {} ms Timeout "
                "expired; it is still going out",
                i, timeout));
            return ERR_TIMEOUT;
        }
        forget_copy(device, route.device_channel, copy);
        return status_of(report.error());
    }
    return STATUS_NOERROR;
}

}  // namespace

Status write_msgs(std::uint32_t channel_id, const PASSTHRU_MSG* msgs, std::uint32_t* num_msgs,
                  std::uint32_t timeout) {
    if (msgs == nullptr || num_msgs == nullptr) {
        set_last_error("pMsg or pNumMsgs is null");
        return ERR_NULL_PARAMETER;
    }
    const std::uint32_t n = *num_msgs;
    if (n == 0) return STATUS_NOERROR;
    // Taken before the lookup and the lock: waiting for the lock counts against Timeout.
    const Clock::time_point deadline = Clock::now() + milliseconds(timeout);

    auto route = lookup_channel(channel_id);
    if (!route) {
        *num_msgs = 0;
        return route.error();
    }
    std::lock_guard lock(route->device->mutex);
    std::uint32_t written = 0;
    const Status status = write_all_messages(route->device->device, *route, msgs, n, timeout, deadline, written);
    *num_msgs = written;
    return status;
}

}  // namespace zorvik
