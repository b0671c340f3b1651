#pragma once

// The virtual vehicle: what comes back on a channel when a message goes out on its bus.
//
// ISO 15765 (6): OBD-II requests to 0x7DF (functional) or 0x7E0 (physical) are answered from
// 0x7E8, and 29-bit requests to 0x18DB33F1 / 0x18DA10F1 from 0x18DAF110. Messages are whole
// ISO 15765 messages (4-byte id, big-endian, then the data, no PCI bytes):
//   01 00 -> 41 00 08 18 00 00        supported PIDs: 05, 0C, 0D
//   01 05 -> 41 05 (coolant + 40)
//   01 0C -> 41 0C (rpm * 4, big-endian)
//   01 0D -> 41 0D (km/h)
//   09 00 -> 49 00 40 00 00 00        supported: 02
//   09 02 -> 49 02 01 + the 17 VIN characters
// Unsupported PIDs get no answer; an unsupported service gets 7F <sid> 11 on a physical
// request and silence on a functional one.
// CAN (5): with Vehicle::can_echo, each frame comes back from its id + can_echo_offset.

#include <cstdint>
#include <span>
#include <vector>

#include "unit_state.hpp"

namespace zorvik::sim {

struct RxMessage {
    std::vector<std::uint8_t> data;  // the 0xE0 payload
    bool ext_id = false;             // 29-bit identifier: bit 0 of the event's seq
};

// Answers of the vehicle to one message sent on `channel` (data as written, TxFlags as given).
std::vector<RxMessage> vehicle_answer(const Vehicle& vehicle, const Channel& channel,
                                      std::span<const std::uint8_t> data, std::uint32_t tx_flags);

// Whether a received message reaches the host through the channel's filters. A channel without
// filters lets everything through (so tests need not set one up); once it has pass or
// flow-control filters a message must match one of them, and a matching block filter drops it.
bool passes_filters(const Channel& channel, std::span<const std::uint8_t> data);

// The ECU's answer to a fast initialisation (ISO 14230 StartCommunication): 83 F1 <ecu> C1 EF 8F
// and the checksum.
std::vector<std::uint8_t> fast_init_answer(const Vehicle& vehicle);

}  // namespace zorvik::sim
