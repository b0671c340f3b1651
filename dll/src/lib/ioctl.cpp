// PassThruIoctl. Configuration, battery voltage, the initialisations and the clear operations
// become device commands; the vendor READ_BUS_FAULT reads the library's own fault record.
// pInput and pOutput are taken for the structure that the IoctlID implies.
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "msg_data.hpp"
#include "registry.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

// At most 32 entries per GET_CONFIG/SET_CONFIG, so the request payload never exceeds 32 × 8 = 256
// bytes.
constexpr std::uint32_t CONFIG_MAX_PARAMS = 32;
constexpr std::uint32_t VBATT_TIMEOUT_MS = 500;
constexpr std::uint32_t INIT_TIMEOUT_MS = 5000;
constexpr std::uint32_t COMMAND_TIMEOUT_MS = 1000;

// Accepts 0x01, 0x03 through 0x25 and 0x8000 through 0x8027; 0x02 and 0x26, for example, are
// refused, and one refused entry fails the whole list.
bool config_parameter_accepted(std::uint32_t p) {
    return p == 0x01 || (p >= 0x03 && p <= 0x25) || (p >= 0x8000 && p <= 0x8027);
}

// Writes v low byte first into out[0..3], so 0x12345678 becomes 78 56 34 12; the caller must
// supply at least four writable bytes.
void write_u32_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sends every entry as a Parameter/Value pair and, for GET_CONFIG, writes the returned values back
// into the caller's list in the same order. All checks run before anything is sent, so a refused
// list sends nothing to the device.
Status config_exchange(std::uint32_t channel_id, SCONFIG_LIST* list, bool set) {
    if (list == nullptr) {
        set_last_error("pInput is null");
        return ERR_NULL_PARAMETER;
    }
    const std::uint32_t n = list->NumOfParams;
    if (n == 0 || list->ConfigPtr == nullptr) {
        set_last_error("SCONFIG_LIST is empty");
        return ERR_NULL_PARAMETER;
    }
    if (n > CONFIG_MAX_PARAMS) {
        set_last_error(fmt::format("{} parameters; the device accepts {}", n, CONFIG_MAX_PARAMS));
        return ERR_EXCEEDED_LIMIT;
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(8 * n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const SCONFIG& entry = list->ConfigPtr[i];
        if (!config_parameter_accepted(entry.Parameter)) {
            set_last_error(
                fmt::format("parameter 0x{:X} is not a J2534 GET_CONFIG/SET_CONFIG parameter", entry.Parameter));
            return ERR_NOT_SUPPORTED;
        }
        put_u32(payload, entry.Parameter);
        put_u32(payload, entry.Value);  // sent for GET_CONFIG too, as the caller left it
    }
    // The library marks the interface's copies itself, so it must know where loopback is on.
    std::optional<bool> loopback;
    // The loop runs only for SET_CONFIG; if LOOPBACK appears more than once, the last entry's
    // value is the one applied.
    for (std::uint32_t i = 0; set && i < n; ++i) {
        if (list->ConfigPtr[i].Parameter == LOOPBACK) loopback = list->ConfigPtr[i].Value != 0;
    }
    OnChannelAnswer on_answer;
    // The callback is installed only when LOOPBACK is being set, so other SET_CONFIG calls leave
    // the channel's copy tracking as it was.
    if (loopback) on_answer = [&](ChannelState& state, const Reply&) { state.copies.set_enabled(*loopback); };
    auto reply = channel_request(channel_id, set ? CMD_SET_CONFIG : CMD_GET_CONFIG, payload, COMMAND_TIMEOUT_MS,
                                 on_answer);
    if (!reply) return reply.error();
    if (set) return STATUS_NOERROR;
    // Each reply entry is 8 bytes like the request: with n = 3 the reply needs 24 bytes, and entry
    // i's value is read at offset 8i + 4, e.g. 20 for the third.
    if (reply->size() < 8 * static_cast<std::size_t>(n)) {
        set_last_error(fmt::format("GET_CONFIG returned {} bytes for {} parameters", reply->size(), n));
        return ERR_FAILED;
    }
    for (std::uint32_t i = 0; i < n; ++i) list->ConfigPtr[i].Value = get_u32(*reply, 8 * i + 4);
    return STATUS_NOERROR;
}

// READ_VBATT addresses the device itself on channel 0, so the handle is looked up as a device, not
// a channel. The device mutex is held only for the call, and the first four reply bytes are
// written to output little-endian.
Status read_vbatt(std::uint32_t device_id, void* output) {
    if (output == nullptr) {
        set_last_error("pOutput is null");
        return ERR_NULL_PARAMETER;
    }
    auto entry = lookup_device(device_id);
    if (!entry) {
        set_last_error("unknown device handle - READ_VBATT takes a device handle, not a channel");
        return ERR_INVALID_DEVICE_ID;
    }
    std::expected<std::vector<std::uint8_t>, RequestError> reply;
    {
        std::lock_guard lock(entry->device->mutex);
        reply = entry->device->device.call(0, CMD_READ_VBATT, {}, VBATT_TIMEOUT_MS);
    }
    if (!reply) return status_of(reply.error());
    if (reply->size() < 4) {
        set_last_error("short READ_VBATT response");
        return ERR_FAILED;
    }
    write_u32_le(static_cast<std::uint8_t*>(output), get_u32(*reply, 0));
    return STATUS_NOERROR;
}

// The interface reports an initialisation that no ECU answered with status 9 (ERR_TIMEOUT), as
// it does a transmission whose ECU never answered. J2534 knows no time-out for an IOCTL: to the
// application this is a failed initialisation, ERR_FAILED, said plainly.
WordFailure no_ecu_answered(std::string_view init) {
    // Other errors yield nullopt, so only the device status ERR_TIMEOUT is turned into ERR_FAILED
    // here. The view init is captured as given and must outlive the returned function; both
    // callers pass string literals.
    return [init](const RequestError& error) -> std::optional<Status> {
        if (error.kind != RequestError::Kind::Status || error.status != ERR_TIMEOUT) return std::nullopt;
        set_last_error(fmt::format("no ECU answered the {} (device status 0x{:02X})", init, error.status));
        return ERR_FAILED;
    };
}

// Only the first input byte is sent, as the address; any further bytes are ignored.
Status five_baud_init(std::uint32_t channel_id, const SBYTE_ARRAY* input, SBYTE_ARRAY* output) {
    if (input == nullptr || output == nullptr) {
        set_last_error("FIVE_BAUD_INIT needs an input and an output SBYTE_ARRAY");
        return ERR_NULL_PARAMETER;
    }
    if (input->NumOfBytes == 0 || input->BytePtr == nullptr) {
        set_last_error("FIVE_BAUD_INIT needs the address byte");
        return ERR_NULL_PARAMETER;
    }
    const std::uint8_t address = input->BytePtr[0];
    auto reply = channel_request(channel_id, CMD_FIVE_BAUD_INIT, {&address, 1}, INIT_TIMEOUT_MS, {},
                                 no_ecu_answered("five-baud initialisation"));
    if (!reply) return reply.error();
    // Only now: the interface has run the initialisation whatever the output looks like.
    if (output->BytePtr == nullptr) {
        set_last_error("the output SBYTE_ARRAY has no buffer");
        return ERR_NULL_PARAMETER;
    }
    // The reply is cut to the caller's capacity: with NumOfBytes 2 and a 3-byte reply, 2 bytes are
    // copied and NumOfBytes becomes 2; a 1-byte reply sets it to 1.
    const std::size_t count = std::min<std::size_t>(output->NumOfBytes, reply->size());
    if (count > 0) std::memcpy(output->BytePtr, reply->data(), count);
    output->NumOfBytes = static_cast<std::uint32_t>(count);
    return STATUS_NOERROR;
}

Status fast_init(std::uint32_t channel_id, const PASSTHRU_MSG* input, PASSTHRU_MSG* output) {
    if (input == nullptr) {
        set_last_error("FAST_INIT needs an input PASSTHRU_MSG");
        return ERR_NULL_PARAMETER;
    }
    // Checked before the span is built, so the span never reaches past Data.
    if (input->DataSize > PASSTHRU_DATA_SIZE) {
        set_last_error("DataSize is larger than PASSTHRU_MSG.Data");
        return ERR_INVALID_MSG;
    }
    // Looked up before the request, so an unknown channel fails without any traffic and the
    // protocol is at hand for the output message.
    const auto protocol_id = channel_protocol(channel_id);
    if (!protocol_id) {
        set_last_error("unknown channel handle");
        return ERR_INVALID_CHANNEL_ID;
    }
    auto reply = channel_request(channel_id, CMD_FAST_INIT, {input->Data, input->DataSize}, INIT_TIMEOUT_MS, {},
                                 no_ecu_answered("fast initialisation"));
    if (!reply) return reply.error();
    // The output message is optional; without it the initialisation still counts as done.
    if (output == nullptr) return STATUS_NOERROR;
    std::memset(output, 0, sizeof *output);
    output->ProtocolID = *protocol_id;
    if (!set_msg_data(*output, *reply)) {
        set_last_error("FAST_INIT response is longer than a PASSTHRU_MSG");
        return ERR_FAILED;
    }
    // ExtraDataIndex equals DataSize, as read_msgs sets it for received messages.
    output->ExtraDataIndex = output->DataSize;
    output->Timestamp = timestamp_us();
    return STATUS_NOERROR;
}

// The interface empties its buffer; the messages the library already holds for the channel go
// too, at the answer's place in the stream: what was received before the answer cannot be read
// later, and what the interface sent after it (in the same read) is kept.
Status clear_rx_buffer(std::uint32_t channel_id) {
    auto route = lookup_channel(channel_id);
    if (!route) return route.error();
    std::expected<std::vector<std::uint8_t>, RequestError> reply;
    {
        // The lock covers the whole call, so no other thread reads the queue between the device's
        // answer and the clear.
        std::lock_guard lock(route->device->mutex);
        Device& device = route->device->device;
        const std::uint8_t channel = route->device_channel;
        reply = device.call(channel, CMD_CLEAR_RX_BUFFER, {}, COMMAND_TIMEOUT_MS, [&](const Reply&) {
            auto it = device.channels.find(channel);
            // A channel the device no longer tracks has nothing to clear.
            if (it == device.channels.end()) return;
            it->second.queue.clear();
            // Written messages waiting for their copy go too: an entry whose copy never comes
            // would later mark a bus message with the same bytes.
            it->second.copies.forget_written();
        });
    }
    return reply ? STATUS_NOERROR : status_of(reply.error());
}

// Answers from the library's own fault record without asking the interface. Writes 16 bytes (kind,
// value1, value2 and timestamp, each a little-endian u32), all zero when no fault is recorded; the
// last-error text describes the fault or says there is none, even though the call succeeds.
Status read_bus_fault(std::uint32_t channel_id, void* output) {
    if (output == nullptr) {
        set_last_error("pOutput is null");
        return ERR_NULL_PARAMETER;
    }
    auto route = lookup_channel(channel_id);
    if (!route) return route.error();
    std::optional<BusFault> fault;
    {
        std::lock_guard lock(route->device->mutex);
        fault = current_fault(route->device->device, route->device_channel);
    }
    auto* out = static_cast<std::uint8_t*>(output);
    write_u32_le(out, fault ? fault->kind : 0);
    write_u32_le(out + 4, fault ? fault->value1 : 0);
    write_u32_le(out + 8, fault ? fault->value2 : 0);
    write_u32_le(out + 12, fault ? fault->timestamp : 0);
    set_last_error(fault ? bus_fault_text(*fault) : std::string("no bus fault has been reported for this channel"));
    return STATUS_NOERROR;
}

}  // namespace

Status ioctl(std::uint32_t channel_id, std::uint32_t ioctl_id, void* input, void* output) {
    switch (ioctl_id) {
        case GET_CONFIG: return config_exchange(channel_id, static_cast<SCONFIG_LIST*>(input), false);
        case SET_CONFIG: return config_exchange(channel_id, static_cast<SCONFIG_LIST*>(input), true);
        // READ_VBATT passes the handle on as a device handle, not a channel handle.
        case READ_VBATT: return read_vbatt(channel_id, output);
        case FIVE_BAUD_INIT:
            return five_baud_init(channel_id, static_cast<const SBYTE_ARRAY*>(input), static_cast<SBYTE_ARRAY*>(output));
        case FAST_INIT:
            return fast_init(channel_id, static_cast<const PASSTHRU_MSG*>(input), static_cast<PASSTHRU_MSG*>(output));
        case CLEAR_TX_BUFFER: return channel_command(channel_id, CMD_CLEAR_TX_BUFFER, {});
        case CLEAR_RX_BUFFER: return clear_rx_buffer(channel_id);
        case CLEAR_PERIODIC_MSGS:
            // Once the device answers, the callback also drops the periodic entries in the
            // channel's copy tracking.
            return channel_command(channel_id, CMD_CLEAR_PERIODIC, {},
                                   [](ChannelState& state, const Reply&) { state.copies.clear_periodic(); });
        case CLEAR_MSG_FILTERS: return channel_command(channel_id, CMD_CLEAR_FILTERS, {});
        // Refused outright, without contacting the device.
        case READ_PROG_VOLTAGE:
            set_last_error("this device has no programming voltage generator");
            return ERR_NOT_SUPPORTED;
        case READ_BUS_FAULT: return read_bus_fault(channel_id, output);
        default:
            // An unknown ID is shown in hex with at least two digits, e.g. 0x7 as 0x07.
            set_last_error(fmt::format("unknown ioctl 0x{:02X}", ioctl_id));
            return ERR_INVALID_IOCTL_ID;
    }
}

}  // namespace zorvik
