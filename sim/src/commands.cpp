/*
 * Carries out one decoded request against the unit's state and returns a status byte, reply data
 * and, for an accepted write, a message to put on a bus. run_command handles the unit-wide
 * commands itself and passes every channel command to channel_command, which finds the channel
 * first and then calls one helper per command. Each helper checks its whole payload before it
 * changes anything, so a refusal returns early with only a status set. Channels, periodic messages
 * and filters each take the lowest free one-byte id, so freed ids are used again.
 */
#include "commands.hpp"

#include <algorithm>

#include "frame.hpp"
#include "vehicle.hpp"

namespace zorvik::sim {
namespace {

using Bytes = std::span<const std::uint8_t>;

// A refusal carries only its status code and no data.
CommandResult refuse(std::uint8_t code) {
    CommandResult r;
    r.status = code;
    return r;
}

// Success keeps the default status NOERROR.
CommandResult reply(std::vector<std::uint8_t> data = {}) {
    CommandResult r;
    r.data = std::move(data);
    return r;
}

// Lets a single 32-bit value be returned as reply data in the same encoding that get_u32 reads
// from payloads.
std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
    std::vector<std::uint8_t> out;
    put_u32(out, v);
    return out;
}

// These protocols share the CAN limits: a baud rate of up to 1000000 and a write of at least 4
// bytes.
bool can_based(std::uint32_t proto) {
    return proto == protocol::CAN || proto == protocol::ISO15765 || proto == protocol::TP20;
}

// Accepts 0x01, 0x03 to 0x25 and 0x8000 to 0x8027; 0x02 and anything between the ranges count as
// unknown.
bool config_parameter_known(std::uint32_t p) {
    return p == 0x01 || (p >= 0x03 && p <= 0x25) || (p >= 0x8000 && p <= 0x8027);
}

// Lowest id from 1 that `used` does not hold yet.
template <typename Map>
std::uint8_t lowest_free_id(const Map& used) {
    // With ids 1 and 2 taken and 3 freed, the answer is 3; callers check the map against its limit
    // first, which keeps the number of taken ids bounded.
    std::uint8_t id = 1;
    while (used.contains(id)) ++id;
    return id;
}

CommandResult connect(UnitState& unit, LinkKind link, Bytes p) {
    // The payload holds protocol, flags and baud rate as 32-bit fields at offsets 0, 4 and 8; any
    // bytes after them are ignored.
    if (p.size() < 12) return refuse(status::INVALID_MSG);
    // In USB mode the bus belongs to the cable; the access point stays up for configuration.
    if (link == LinkKind::Tcp && unit.mode == Mode::Usb) return refuse(status::NOT_SUPPORTED);
    const std::uint32_t proto = get_u32(p, 0);
    const std::uint32_t flags = get_u32(p, 4);
    const std::uint32_t baud = get_u32(p, 8);
    if (proto != protocol::ISO9141 && proto != protocol::ISO14230 && !can_based(proto)) {
        return refuse(status::INVALID_PROTOCOL_ID);
    }
    // Any flag bit outside the four known ones is refused.
    if (flags & ~(CAN_29BIT_ID | ISO9141_NO_CHECKSUM | CAN_ID_BOTH | ISO9141_K_LINE_ONLY)) {
        return refuse(status::INVALID_FLAGS);
    }
    // ISO9141 at 10400 passes and at 500000 is refused, while CAN at 500000 passes.
    const std::uint32_t max_baud = can_based(proto) ? 1000000 : 115200;
    if (baud == 0 || baud > max_baud) return refuse(status::INVALID_BAUDRATE);
    if (unit.channels.size() >= MAX_CHANNELS) return refuse(status::EXCEEDED_LIMIT);
    const std::uint8_t ch = lowest_free_id(unit.channels);
    // A new channel starts with no config, periodics or filters, so GET_CONFIG reports defaults
    // until something is set.
    unit.channels[ch] = Channel{proto, flags, baud, {}, {}, {}};
    return reply({ch});
}

CommandResult write(Channel& ch, std::uint8_t channel, Bytes p) {
    // The payload is transmit flags, then a data length, then the data; the length must equal
    // exactly what follows the 8-byte header.
    if (p.size() < 8) return refuse(status::INVALID_MSG);
    const std::uint32_t tx_flags = get_u32(p, 0);
    const std::uint32_t size = get_u32(p, 4);
    if (size != p.size() - 8) return refuse(status::INVALID_MSG);
    // Raw CAN takes 4 to 12 bytes, the other CAN-based protocols 4 to 4099, and ISO9141 and
    // ISO14230 0 to 4128.
    const std::uint32_t max = ch.protocol == protocol::CAN ? 12 : can_based(ch.protocol) ? 4099 : 4128;
    const std::uint32_t min = can_based(ch.protocol) ? 4 : 0;
    if (size < min || size > max) return refuse(status::INVALID_MSG);
    CommandResult r;
    r.data = {0};  // byte 0 = 0: accepted, a transmit report tagged with the request's seq follows
    // The message only rides along in the result; the caller puts it on the bus after the transmit
    // report.
    r.transmit = BusMessage{channel, std::vector<std::uint8_t>(p.begin() + 8, p.end()), tx_flags, false};
    return r;
}

CommandResult config_exchange(Channel& ch, Bytes p, bool set) {
    // One to 32 pairs of parameter and value, 8 bytes each; a 12-byte payload is refused.
    if (p.empty() || p.size() % 8 != 0 || p.size() > 32 * 8) return refuse(status::INVALID_MSG);
    // All parameters are checked before any is applied, so one unknown id makes a SET change
    // nothing.
    for (std::size_t at = 0; at < p.size(); at += 8) {
        if (!config_parameter_known(get_u32(p, at))) return refuse(status::NOT_SUPPORTED);
    }
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < p.size(); at += 8) {
        const std::uint32_t param = get_u32(p, at);
        const std::uint32_t value = get_u32(p, at + 4);
        if (set) {
            ch.config[param] = value;
            // Keeps baud in step with the data rate, which config_default reports for a channel
            // where this parameter was never set.
            if (param == PARAM_DATA_RATE) ch.baud = value;
        } else {
            // GET answers each requested pair in order, echoing the parameter with its stored
            // value or its default; the value sent in the request is ignored.
            auto it = ch.config.find(param);
            put_u32(out, param);
            put_u32(out, it != ch.config.end() ? it->second : config_default(ch, param));
        }
    }
    return reply(std::move(out));
}

CommandResult start_periodic(Channel& ch, Bytes p) {
    // A 4-byte interval, then 1 to 12 bytes of message, so 5 bytes is the smallest payload.
    if (p.size() < 5) return refuse(status::INVALID_MSG);
    const std::uint32_t interval = get_u32(p, 0);
    // The interval is checked before the message length, so a payload with both wrong reports
    // INVALID_TIME_INTERVAL.
    if (interval < 5 || interval > 65535) return refuse(status::INVALID_TIME_INTERVAL);
    if (p.size() - 4 > 12) return refuse(status::INVALID_MSG);
    if (ch.periodics.size() >= MAX_PERIODICS) return refuse(status::EXCEEDED_LIMIT);
    const std::uint8_t id = lowest_free_id(ch.periodics);
    ch.periodics[id] = Periodic{interval, std::vector<std::uint8_t>(p.begin() + 4, p.end())};
    return reply({id});
}

CommandResult start_filter(Channel& ch, Bytes p) {
    // Layout: type, mask, pattern and flow-control lengths as 4 bytes each, the three byte
    // strings, then 4 bytes of transmit flags; m = n = 4 and f = 0 need exactly 28 bytes.
    if (p.size() < 20) return refuse(status::INVALID_MSG);
    const std::uint32_t type = get_u32(p, 0);
    const std::uint32_t m = get_u32(p, 4), n = get_u32(p, 8), f = get_u32(p, 12);
    // The lengths are checked before the type, so a malformed payload reports INVALID_MSG even
    // when the type is bad too.
    if (m > 12 || n > 12 || f > 12 || p.size() != 20 + m + n + f) return refuse(status::INVALID_MSG);
    if (type < 1 || type > 3) return refuse(status::INVALID_FILTER_ID);
    if (m != n) return refuse(status::INVALID_MSG);
    // Type 3 is only for ISO15765 channels and needs flow-control bytes; types 1 and 2 may carry
    // them too, and they are stored as given.
    if (type == 3 && ch.protocol != protocol::ISO15765) return refuse(status::INVALID_FILTER_ID);
    if (type == 3 && f == 0) return refuse(status::NO_FLOW_CONTROL);
    if (ch.filters.size() >= MAX_FILTERS) return refuse(status::EXCEEDED_LIMIT);
    Filter filter;
    filter.type = type;
    auto at = p.begin() + 16;
    filter.mask.assign(at, at + m);
    filter.pattern.assign(at + m, at + m + n);
    filter.flow_control.assign(at + m + n, at + m + n + f);
    filter.tx_flags = get_u32(p, 16 + m + n + f);
    const std::uint8_t id = lowest_free_id(ch.filters);
    ch.filters[id] = std::move(filter);
    return reply({id});
}

// The payload is the one-byte id; an id not in the map is refused with the caller's status,
// INVALID_MSG_ID for periodics or INVALID_FILTER_ID for filters.
template <typename Map>
CommandResult stop_by_id(Map& map, Bytes p, std::uint8_t unknown) {
    if (p.size() != 1) return refuse(status::INVALID_MSG);
    if (map.erase(p[0]) == 0) return refuse(unknown);
    return reply();
}

// An initialisation that no ECU answered fails as a transmission does when the ECU never answers.
CommandResult init_outcome(std::optional<std::vector<std::uint8_t>> answer) {
    // The vehicle's answer bytes become the reply data as they are.
    return answer ? reply(std::move(*answer)) : refuse(status::TIMEOUT);
}

CommandResult channel_command(UnitState& unit, std::uint8_t channel, std::uint8_t command, Bytes p) {
    auto it = unit.channels.find(channel);
    // Every channel command needs an existing channel; an unknown id is refused before the command
    // is looked at.
    if (it == unit.channels.end()) return refuse(status::INVALID_CHANNEL_ID);
    Channel& ch = it->second;
    switch (command) {
        // The channel goes with its filters and periodics, and its id is free for the next
        // CONNECT.
        case cmd::DISCONNECT: unit.channels.erase(it); return reply();
        case cmd::SET_CONFIG: return config_exchange(ch, p, true);
        case cmd::GET_CONFIG: return config_exchange(ch, p, false);
        case cmd::CLEAR_TX_BUFFER:
        case cmd::CLEAR_RX_BUFFER: return reply();  // the unit queues nothing in either direction
        case cmd::WRITE: return write(ch, channel, p);
        case cmd::START_PERIODIC: return start_periodic(ch, p);
        case cmd::STOP_PERIODIC: return stop_by_id(ch.periodics, p, status::INVALID_MSG_ID);
        case cmd::CLEAR_PERIODIC: ch.periodics.clear(); return reply();
        case cmd::START_FILTER: return start_filter(ch, p);
        case cmd::STOP_FILTER: return stop_by_id(ch.filters, p, status::INVALID_FILTER_ID);
        case cmd::CLEAR_FILTERS: ch.filters.clear(); return reply();
        case cmd::FIVE_BAUD_INIT:
            if (ch.protocol != protocol::ISO9141 && ch.protocol != protocol::ISO14230) {
                return refuse(status::NOT_SUPPORTED);
            }
            // The single payload byte is required but not passed on; the answer comes from the
            // vehicle and the channel alone.
            if (p.size() != 1) return refuse(status::INVALID_MSG);
            return init_outcome(five_baud_answer(unit.vehicle, ch));
        case cmd::FAST_INIT:
            if (ch.protocol != protocol::ISO14230) return refuse(status::NOT_SUPPORTED);
            if (p.empty()) return refuse(status::INVALID_MSG);
            return init_outcome(fast_init_answer(unit.vehicle, ch));
        default: return refuse(status::NOT_SUPPORTED);
    }
}

// A name is 1 to 31 printable ASCII bytes, 0x20 to 0x7E.
bool valid_name(Bytes p) {
    return !p.empty() && p.size() <= 31 &&
           std::all_of(p.begin(), p.end(), [](std::uint8_t b) { return b >= 0x20 && b < 0x7F; });
}

}  // namespace

std::uint32_t config_default(const Channel& channel, std::uint32_t parameter) {
    // Only the data rate defaults to something other than zero: the channel's baud from CONNECT or
    // from its last SET_CONFIG.
    return parameter == PARAM_DATA_RATE ? channel.baud : 0;
}

CommandResult run_command(UnitState& unit, SecretSource& secrets, LinkKind link,
                          std::uint8_t channel, std::uint8_t command, Bytes p) {
    switch (command) {
        case cmd::PING: return reply();
        case cmd::GET_VERSION: {
            // Four bytes with the hardware revision second, then ESP firmware, STM32 firmware and
            // protocol mask as 32-bit values: 16 bytes in all.
            std::vector<std::uint8_t> out{0, unit.identity.hw_rev, 0, 0};
            put_u32(out, unit.identity.esp_fw);
            put_u32(out, unit.identity.stm32_fw);
            put_u32(out, unit.identity.protocols);
            return reply(std::move(out));
        }
        case cmd::GET_SERIAL: {
            std::vector<std::uint8_t> out(unit.identity.serial.begin(), unit.identity.serial.end());
            // The serial is padded with zeros to at least 16 bytes; a longer serial is sent whole.
            out.resize(std::max<std::size_t>(out.size(), 16), 0);
            return reply(std::move(out));
        }
        case cmd::GET_STATUS:
            // Bit 0x10 of the first byte is set while the factory passkey is still in force.
            return reply({static_cast<std::uint8_t>(unit.factory_passkey ? 0x10 : 0x00), 0, 0, 0});
        case cmd::READ_VBATT: return reply(u32_bytes(unit.vbatt_mv));
        case cmd::GET_CREDENTIALS: return reply(credentials_bytes(unit));
        case cmd::SET_NAME:
            if (!valid_name(p)) return refuse(status::INVALID_MSG);
            unit.ble_name.assign(p.begin(), p.end());
            return reply();
        case cmd::PASSKEY:
            // An empty payload draws a fresh passkey from the secret source and returns it; a
            // 4-byte payload sets a chosen one, at most 999999 and not FACTORY_PASSKEY.
            if (p.empty()) {
                unit.passkey = secrets.passkey();
                unit.factory_passkey = false;
                return reply(u32_bytes(unit.passkey));
            }
            if (p.size() != 4) return refuse(status::INVALID_MSG);
            if (get_u32(p, 0) > 999999 || get_u32(p, 0) == FACTORY_PASSKEY) {
                return refuse(status::INVALID_MSG);
            }
            unit.passkey = get_u32(p, 0);
            unit.factory_passkey = false;
            return reply();
        case cmd::FACTORY_RESET:
            // Identity, battery voltage and vehicle settings are left as they are; every channel
            // is closed.
            unit.ble_name = DEFAULT_BLE_NAME;
            unit.mode = Mode::Wifi;
            unit.passkey = secrets.passkey();
            unit.factory_passkey = false;
            unit.passphrase = secrets.passphrase();
            unit.channels.clear();
            return reply();
        case cmd::MODE:
            // An empty payload reads the mode, 1 for Wi-Fi and 0 for USB; one byte of 0 or 1 sets
            // it.
            if (p.empty()) return reply({static_cast<std::uint8_t>(unit.mode == Mode::Wifi ? 1 : 0)});
            if (p.size() != 1 || p[0] > 1) return refuse(status::INVALID_MSG);
            unit.mode = p[0] == 1 ? Mode::Wifi : Mode::Usb;
            return reply();
        case cmd::NEW_PASSPHRASE:
            unit.passphrase = secrets.passphrase();
            return reply(credentials_bytes(unit));
        case cmd::GET_PASSKEY:
            // Only over the cable, and only firmware 1.0.4 on knows how.
            if (link == LinkKind::Tcp || unit.identity.esp_fw < 0x010004) {
                return refuse(status::NOT_SUPPORTED);
            }
            return reply(u32_bytes(unit.passkey));
        case cmd::CONNECT: return connect(unit, link, p);
        case cmd::DISCONNECT:
        case cmd::SET_CONFIG:
        case cmd::GET_CONFIG:
        case cmd::CLEAR_TX_BUFFER:
        case cmd::CLEAR_RX_BUFFER:
        case cmd::WRITE:
        case cmd::START_PERIODIC:
        case cmd::STOP_PERIODIC:
        case cmd::CLEAR_PERIODIC:
        case cmd::START_FILTER:
        case cmd::STOP_FILTER:
        case cmd::CLEAR_FILTERS:
        case cmd::FIVE_BAUD_INIT:
        // Every command that addresses a channel shares the lookup in channel_command.
        case cmd::FAST_INIT: return channel_command(unit, channel, command, p);
        default: return refuse(status::NOT_SUPPORTED);
    }
}

}  // namespace zorvik::sim
