#include "vehicle.hpp"

#include <algorithm>
#include <optional>

namespace zorvik::sim {
namespace {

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

std::optional<ObdAddress> obd_address(std::uint32_t id) {
    switch (id) {
        case 0x7DF: return ObdAddress{false, 0x7E8};
        case 0x7E0: return ObdAddress{true, 0x7E8};
        case 0x18DB33F1: return ObdAddress{false, 0x18DAF110};
        case 0x18DA10F1: return ObdAddress{true, 0x18DAF110};
        default: return std::nullopt;
    }
}

// The service data of the answer, or empty for silence.
std::vector<std::uint8_t> obd_service(const Vehicle& v, std::span<const std::uint8_t> req,
                                      bool physical) {
    const std::uint8_t sid = req[0];
    if (sid == 0x01 && req.size() >= 2) {
        switch (req[1]) {
            case 0x00: return {0x41, 0x00, 0x08, 0x18, 0x00, 0x00};
            case 0x05:
                return {0x41, 0x05,
                        static_cast<std::uint8_t>(std::clamp(v.coolant_c + 40, 0, 255))};
            case 0x0C: {
                const std::uint32_t raw = std::min<std::uint32_t>(v.engine_rpm * 4, 0xFFFF);
                return {0x41, 0x0C, static_cast<std::uint8_t>(raw >> 8),
                        static_cast<std::uint8_t>(raw)};
            }
            case 0x0D: return {0x41, 0x0D, v.speed_kmh};
            default: return {};
        }
    }
    if (sid == 0x09 && req.size() >= 2) {
        if (req[1] == 0x00) return {0x49, 0x00, 0x40, 0x00, 0x00, 0x00};
        if (req[1] == 0x02) {
            std::vector<std::uint8_t> out{0x49, 0x02, 0x01};
            out.insert(out.end(), v.vin.begin(), v.vin.end());
            return out;
        }
        return {};
    }
    if (sid == 0x01 || sid == 0x09 || !physical) return {};
    return {0x7F, sid, 0x11};  // serviceNotSupported
}

bool matches(const Filter& f, std::span<const std::uint8_t> data) {
    if (data.size() < f.mask.size() || f.mask.size() != f.pattern.size()) return false;
    for (std::size_t i = 0; i < f.mask.size(); ++i) {
        if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i])) return false;
    }
    return true;
}

}  // namespace

std::vector<RxMessage> vehicle_answer(const Vehicle& vehicle, const Channel& channel,
                                      std::span<const std::uint8_t> data, std::uint32_t tx_flags) {
    std::vector<RxMessage> out;
    if (data.size() < 4) return out;
    const std::uint32_t id = get_be32(data);
    const bool ext = ((channel.flags | tx_flags) & CAN_29BIT_ID) != 0;
    const auto body = data.subspan(4);

    if (channel.protocol == protocol::ISO15765 && vehicle.obd_responder && !body.empty()) {
        if (auto addr = obd_address(id)) {
            auto answer = obd_service(vehicle, body, addr->physical);
            if (!answer.empty()) {
                RxMessage msg;
                put_be32(msg.data, addr->reply_id);
                msg.data.insert(msg.data.end(), answer.begin(), answer.end());
                msg.ext_id = ext || addr->reply_id > 0x7FF;
                out.push_back(std::move(msg));
            }
        }
    }
    if (channel.protocol == protocol::CAN && vehicle.can_echo) {
        RxMessage msg;
        put_be32(msg.data, id + vehicle.can_echo_offset);
        msg.data.insert(msg.data.end(), body.begin(), body.end());
        msg.ext_id = ext;
        out.push_back(std::move(msg));
    }
    return out;
}

bool passes_filters(const Channel& channel, std::span<const std::uint8_t> data) {
    bool any_pass = false;
    bool passed = false;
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

std::vector<std::uint8_t> fast_init_answer(const Vehicle& vehicle) {
    std::vector<std::uint8_t> out{0x83, 0xF1, vehicle.ecu_address, 0xC1, 0xEF, 0x8F};
    std::uint8_t sum = 0;
    for (auto b : out) sum = static_cast<std::uint8_t>(sum + b);
    out.push_back(sum);
    return out;
}

}  // namespace zorvik::sim
