/*
 * Models the virtual car's replies to what a channel sends on its bus. vehicle_answer asks obd_on
 * whether the OBD ECU sits on the channel's protocol and CAN rate, then passes CAN-based data to
 * can_answers and K-line data to kline_answers. Both decode the addressing, get the service answer
 * from obd_service and wrap it in that bus's framing. A CAN echo can be added independently; the
 * other functions give response times, filter decisions, init answers and the names of ObdProtocol
 * values.
 */
#include "vehicle.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace zorvik::sim {
namespace {

// Needs at least four bytes; vehicle_answer checks data.size() >= 4 before can_answers and the
// echo call this.
std::uint32_t get_be32(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

struct ObdAddress {
    bool physical;
    std::uint32_t reply_id;
};

// Functional requests map to physical = false, ECU-addressed ones to true, both with the same
// reply id; e.g. 0x7E0 gives {true, 0x7E8}. Any other id is not for the ECU.
std::optional<ObdAddress> obd_address(const Vehicle& v, std::uint32_t id) {
    if (v.obd_protocol == ObdProtocol::Iso15765_29bit) {
        if (id == 0x18DB33F1) return ObdAddress{false, 0x18DAF110};
        if (id == 0x18DA10F1) return ObdAddress{true, 0x18DAF110};
        return std::nullopt;
    }
    if (id == 0x7DF) return ObdAddress{false, 0x7E8};
    if (id == 0x7E0) return ObdAddress{true, 0x7E8};
    return std::nullopt;
}

// The service data of the answer, or empty for silence. On the K-line a DTC answer carries three
// DTC slots.
std::vector<std::uint8_t> obd_service(const Vehicle& v, std::span<const std::uint8_t> req, bool physical,
                                      bool kline) {
    // req is never empty: both callers reject an empty body before calling.
    const std::uint8_t sid = req[0];
    if (sid == 0x01 && req.size() >= 2) {
        switch (req[1]) {
            case 0x00: return {0x41, 0x00, 0x88, 0x18, 0x00, 0x00};
            case 0x01: return {0x41, 0x01, 0x00, 0x07, 0x65, 0x00};
            case 0x05:
                return {0x41, 0x05,
                        static_cast<std::uint8_t>(std::clamp(v.coolant_c + 40, 0, 255))};
            case 0x0C: {
                // RPM goes out in quarter revolutions: 800 rpm gives 3200 = 0x0C80, bytes 0C 80;
                // anything above 16383 rpm saturates at FFFF.
                const std::uint32_t raw = std::min<std::uint32_t>(v.engine_rpm * 4, 0xFFFF);
                return {0x41, 0x0C, static_cast<std::uint8_t>(raw >> 8),
                        static_cast<std::uint8_t>(raw)};
            }
            case 0x0D: return {0x41, 0x0D, v.speed_kmh};
            default: return {};
        }
    }
    if (sid == 0x03 || sid == 0x07 || sid == 0x0A) {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(sid + 0x40)};
        // The positive response byte padded with zeros: 2 bytes on CAN, 7 on the K-line (three
        // empty two-byte DTC slots), e.g. service 03 gives 43 00.
        out.resize(kline ? 7 : 2, 0x00);
        return out;
    }
    if (sid == 0x04) return {0x44};
    if (sid == 0x09 && req.size() >= 2) {
        if (req[1] == 0x00) return {0x49, 0x00, 0x40, 0x00, 0x00, 0x00};
        if (req[1] == 0x02) {
            // With the 17-character default VIN this is 20 bytes, more than a single CAN frame
            // holds, so can_answers stays silent for it on raw CAN.
            std::vector<std::uint8_t> out{0x49, 0x02, 0x01};
            out.insert(out.end(), v.vin.begin(), v.vin.end());
            return out;
        }
        return {};
    }
    // Unknown PIDs of services 01 and 09 and every functional request for another service stay
    // silent; only a physical request gets 7F sid 11.
    if (sid == 0x01 || sid == 0x09 || !physical) return {};
    return {0x7F, sid, 0x11};  // serviceNotSupported
}

// The K-line carries the VIN in numbered pieces of four characters.
std::vector<std::vector<std::uint8_t>> kline_pieces(std::vector<std::uint8_t> answer) {
    if (answer.size() < 3 || answer[0] != 0x49 || answer[1] != 0x02) return {std::move(answer)};
    // Three zero bytes in front of a 17-character VIN give 20 bytes, five pieces numbered 1 to 5;
    // the first carries 00 00 00 and the VIN's first character.
    std::vector<std::uint8_t> vin(3, 0x00);
    vin.insert(vin.end(), answer.begin() + 3, answer.end());
    std::vector<std::vector<std::uint8_t>> pieces;
    for (std::size_t at = 0; at < vin.size(); at += 4) {
        std::vector<std::uint8_t> piece{0x49, 0x02, static_cast<std::uint8_t>(pieces.size() + 1)};
        piece.insert(piece.end(), vin.begin() + static_cast<std::ptrdiff_t>(at),
                     vin.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4, vin.size())));
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

void can_answers(const Vehicle& v, const Channel& channel, std::span<const std::uint8_t> data, bool ext,
                 std::vector<RxMessage>& out) {
    const auto addr = obd_address(v, get_be32(data));
    if (!addr) return;
    auto body = data.subspan(4);
    // On raw CAN the data holds an ISO-TP single frame whose first byte is the length; on ISO
    // 15765 the bytes after the id are the service data themselves.
    const bool frames = channel.protocol == protocol::CAN;
    if (frames) {
        // A single frame: its PCI byte gives the length.
        if (body.empty() || body[0] == 0 || body[0] > 7 || body[0] >= body.size()) return;
        body = body.subspan(1, body[0]);
    }
    if (body.empty()) return;
    auto answer = obd_service(v, body, addr->physical, false);
    // An answer over 7 bytes would need several frames, so raw CAN gets none.
    if (answer.empty() || (frames && answer.size() > 7)) return;
    RxMessage msg;
    put_be32(msg.data, addr->reply_id);
    if (frames) msg.data.push_back(static_cast<std::uint8_t>(answer.size()));
    msg.data.insert(msg.data.end(), answer.begin(), answer.end());
    // Raw CAN answers are padded to 12 bytes: the 4-byte id and 8 data bytes.
    if (frames) msg.data.resize(12, 0x00);
    // A 29-bit reply id is always extended; an 11-bit one follows the request's flags.
    msg.ext_id = ext || addr->reply_id > 0x7FF;
    out.push_back(std::move(msg));
}

void kline_answers(const Vehicle& v, const Channel& channel, std::span<const std::uint8_t> data,
                   std::vector<RxMessage>& out) {
    if (data.size() < 4) return;
    std::span<const std::uint8_t> body;
    bool physical = false;
    if (channel.protocol == protocol::ISO9141) {
        // ISO 9141 requests need the header 68 6A F1; everything after it is the service data.
        if (data[0] != 0x68 || data[1] != 0x6A || data[2] != 0xF1) return;
        body = data.subspan(3);
    } else {
        // The format byte's top two bits give the addressing (C0 functional to 33, 80 physical to
        // the ECU) and its low six bits the length: C2 33 F1 01 0C gives body 01 0C.
        const std::size_t length = data[0] & 0x3F;
        const bool functional = (data[0] & 0xC0) == 0xC0 && data[1] == 0x33;
        physical = (data[0] & 0xC0) == 0x80 && data[1] == v.ecu_address;
        // The length must fit in the bytes after the three-byte header; any trailing bytes beyond
        // it are ignored.
        if ((!functional && !physical) || data[2] != 0xF1 || length == 0 || length > data.size() - 3) return;
        body = data.subspan(3, length);
    }
    // An empty service answer comes back from kline_pieces as one empty piece, skipped below, so
    // silence sends nothing.
    for (auto& piece : kline_pieces(obd_service(v, body, physical, true))) {
        if (piece.empty()) continue;
        RxMessage msg;
        if (channel.protocol == protocol::ISO9141) {
            msg.data = {0x48, 0x6B, v.ecu_address};
        } else {
            // The format byte carries the piece length with the physical-address bits; the answer
            // goes to F1 from the ECU address.
            msg.data = {static_cast<std::uint8_t>(0x80 | piece.size()), 0xF1, v.ecu_address};
        }
        msg.data.insert(msg.data.end(), piece.begin(), piece.end());
        out.push_back(std::move(msg));
    }
}

// Whether the vehicle's OBD ECU is on this channel's bus and hears it.
bool obd_on(const Vehicle& v, const Channel& channel) {
    switch (v.obd_protocol) {
        case ObdProtocol::Iso15765_11bit:
        case ObdProtocol::Iso15765_29bit:
            // Either OBD CAN variant is heard on a CAN or ISO 15765 channel, but only at the
            // vehicle's CAN baud rate.
            return (channel.protocol == protocol::CAN || channel.protocol == protocol::ISO15765) &&
                   channel.baud == v.can_baud;
        case ObdProtocol::Iso9141: return channel.protocol == protocol::ISO9141;
        case ObdProtocol::Iso14230: return channel.protocol == protocol::ISO14230;
    }
    return false;
}

constexpr std::pair<ObdProtocol, std::string_view> OBD_PROTOCOL_NAMES[] = {
    {ObdProtocol::Iso15765_11bit, "iso15765-11bit"},
    {ObdProtocol::Iso15765_29bit, "iso15765-29bit"},
    {ObdProtocol::Iso9141, "iso9141"},
    {ObdProtocol::Iso14230, "iso14230"},
};

bool matches(const Filter& f, std::span<const std::uint8_t> data) {
    // Only the first mask.size() bytes are compared; an empty mask matches any data, while
    // mismatched mask and pattern lengths never match.
    if (data.size() < f.mask.size() || f.mask.size() != f.pattern.size()) return false;
    for (std::size_t i = 0; i < f.mask.size(); ++i) {
        if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) return false;
    }
    return true;
}

}  // namespace

std::chrono::milliseconds response_time(const Vehicle& vehicle, const Channel& channel) {
    // Every protocol other than the two K-line ones uses the CAN response time.
    const bool kline = channel.protocol == protocol::ISO9141 || channel.protocol == protocol::ISO14230;
    return kline ? vehicle.kline_response_time : vehicle.can_response_time;
}

std::vector<RxMessage> vehicle_answer(const Vehicle& vehicle, const Channel& channel,
                                      std::span<const std::uint8_t> data, std::uint32_t tx_flags) {
    std::vector<RxMessage> out;
    if (obd_on(vehicle, channel)) {
        if (channel.protocol == protocol::CAN || channel.protocol == protocol::ISO15765) {
            // The request is extended when either the channel was connected with 29-bit ids or
            // this message's flags ask for it.
            const bool ext = ((channel.flags | tx_flags) & CAN_29BIT_ID) != 0;
            if (data.size() >= 4) can_answers(vehicle, channel, data, ext, out);
        } else {
            kline_answers(vehicle, channel, data, out);
        }
    }
    // The echo depends only on raw CAN and can_echo, not on obd_on, so it comes at any baud rate:
    // id 0x100 with offset 8 returns as 0x108.
    if (channel.protocol == protocol::CAN && vehicle.can_echo && data.size() >= 4) {
        RxMessage msg;
        put_be32(msg.data, get_be32(data) + vehicle.can_echo_offset);
        msg.data.insert(msg.data.end(), data.begin() + 4, data.end());
        msg.ext_id = ((channel.flags | tx_flags) & CAN_29BIT_ID) != 0;
        out.push_back(std::move(msg));
    }
    return out;
}

bool passes_filters(const Channel& channel, std::span<const std::uint8_t> data) {
    bool any_pass = false;
    bool passed = false;
    // A matching type 2 filter rejects at once, whatever the order; every other type counts as a
    // pass filter, and data passes when none exists or one matches.
    for (const auto& [id, f] : channel.filters) {
        if (f.type == 2) {
            if (matches(f, data)) return false;
        } else {
            any_pass = true;
            passed = passed || matches(f, data);
        }
    }
    return !any_pass || passed;
}

std::string_view obd_protocol_name(ObdProtocol protocol) {
    for (const auto& [p, name] : OBD_PROTOCOL_NAMES) {
        if (p == protocol) return name;
    }
    // An ObdProtocol value missing from the table gets an empty name.
    return {};
}

std::optional<ObdProtocol> obd_protocol_named(std::string_view name) {
    for (const auto& [p, n] : OBD_PROTOCOL_NAMES) {
        if (n == name) return p;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> five_baud_answer(const Vehicle& vehicle, const Channel& channel) {
    // CAN-based channels and K-line channels the ECU is not on get no key bytes.
    if (!obd_on(vehicle, channel)) return std::nullopt;
    if (channel.protocol == protocol::ISO9141) return vehicle.five_baud_reply;
    if (channel.protocol == protocol::ISO14230) return vehicle.kwp_key_bytes;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> fast_init_answer(const Vehicle& vehicle, const Channel& channel) {
    if (channel.protocol != protocol::ISO14230 || !obd_on(vehicle, channel)) return std::nullopt;
    std::vector<std::uint8_t> out{0x83, 0xF1, vehicle.ecu_address, 0xC1};
    out.insert(out.end(), vehicle.kwp_key_bytes.begin(), vehicle.kwp_key_bytes.end());
    // The format byte is recomputed from the length after the three-byte header: with the defaults
    // 83 F1 10 C1 EF 8F it stays 0x83, and the byte sum 963 gives checksum 0xC3.
    out[0] = static_cast<std::uint8_t>(0x80 | (out.size() - 3));
    std::uint8_t sum = 0;
    for (auto b : out) sum = static_cast<std::uint8_t>(sum + b);
    out.push_back(sum);
    return out;
}

}  // namespace zorvik::sim
