#pragma once

// The virtual vehicle: what comes back on a channel when a message goes out on its bus.
//
// Its OBD ECU sits on one protocol, Vehicle::obd_protocol, as on a car; the default is ISO 15765
// with 11-bit identifiers at 500 kbit/s (Vehicle::can_baud). It answers the OBD-II requests below
// on the channels of that protocol only (on CAN at that rate only), after its response time
// (Vehicle::can_response_time on CAN and ISO 15765, Vehicle::kline_response_time, the P2 time,
// on the K-line), so that a message's copy comes before the answer, as on a car. Everywhere else
// the bus stays silent: no answer to a request, and an initialisation of the K-line that no ECU
// answers, which the unit reports with status 0x09 (ERR_TIMEOUT), as for flow control that
// never came.
// - ISO 15765 (6), OBD on ISO 15765: whole messages (4-byte id, big-endian, then the data, no
//   PCI bytes). With 11-bit identifiers requests to 0x7DF (functional) or 0x7E0 (physical) are
//   answered from 0x7E8; with 29-bit ones requests to 0x18DB33F1 / 0x18DA10F1, from 0x18DAF110.
// - CAN (5), OBD on ISO 15765: the same identifiers, single frames: a PCI length byte before the
//   service data, the answer padded to 8 data bytes. Answers longer than a single frame are not
//   sent.
// - ISO 9141 (3), OBD on ISO 9141: 68 6A F1 <service data> is answered with 48 6B <ecu>
//   <answer>; FIVE_BAUD_INIT gives Vehicle::five_baud_reply, 08 08.
// - ISO 14230 (4), OBD on ISO 14230: C0+n 33 F1 (functional) or 80+n <ecu> F1 (physical) <n
//   bytes of service data> is answered with 80+n F1 <ecu> <answer>; FIVE_BAUD_INIT gives
//   Vehicle::kwp_key_bytes, EF 8F, and FAST_INIT 83 F1 <ecu> C1 EF 8F and the checksum. On the
//   K-line the VIN comes as five messages of four characters, numbered 1 to 5, the first padded
//   with three zero bytes.
// Checksums are not part of the messages.
//   01 00 -> 41 00 88 18 00 00        supported PIDs: 01, 05, 0C, 0D
//   01 01 -> 41 01 00 07 65 00        MIL off, no DTCs, monitors complete
//   01 05 -> 41 05 (coolant + 40)
//   01 0C -> 41 0C (rpm * 4, big-endian)
//   01 0D -> 41 0D (km/h)
//   03, 07, 0A -> 43 / 47 / 4A 00     no DTCs (on the K-line: six zero bytes, three empty DTCs)
//   04 -> 44                          DTCs cleared
//   09 00 -> 49 00 40 00 00 00        supported: 02
//   09 02 -> 49 02 01 + the 17 VIN characters
// Unsupported PIDs get no answer; an unsupported service gets 7F <sid> 11 on a physical
// request and silence on a functional one.
// CAN (5): with Vehicle::can_echo, each frame also comes back from its id + can_echo_offset.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "unit_state.hpp"

namespace zorvik::sim {

struct RxMessage {
    std::vector<std::uint8_t> data;  // the 0xE0 payload
    bool ext_id = false;             // 29-bit identifier: bit 0 of the event's seq
};

// How long after a message went out on `channel`'s bus the vehicle answers.
std::chrono::milliseconds response_time(const Vehicle& vehicle, const Channel& channel);

// Answers of the vehicle to one message sent on `channel` (data as written, TxFlags as given).
std::vector<RxMessage> vehicle_answer(const Vehicle& vehicle, const Channel& channel,
                                      std::span<const std::uint8_t> data, std::uint32_t tx_flags);

// Whether a received message reaches the host through the channel's filters. A channel without
// filters lets everything through (so tests need not set one up); once it has pass or
// flow-control filters a message must match one of them, and a matching block filter drops it.
bool passes_filters(const Channel& channel, std::span<const std::uint8_t> data);

// The names zorvik_sim takes for Vehicle::obd_protocol: iso15765-11bit (the default),
// iso15765-29bit, iso9141, iso14230.
std::string_view obd_protocol_name(ObdProtocol protocol);
std::optional<ObdProtocol> obd_protocol_named(std::string_view name);
inline constexpr ObdProtocol OBD_PROTOCOLS[] = {ObdProtocol::Iso15765_11bit, ObdProtocol::Iso15765_29bit,
                                                ObdProtocol::Iso9141, ObdProtocol::Iso14230};

// What the K-line's ECU answers to an initialisation on `channel`, or nothing when no ECU does.
// Five-baud: the two key bytes. Fast (ISO 14230 StartCommunication): 83 F1 <ecu> C1 <key bytes>
// and the checksum.
std::optional<std::vector<std::uint8_t>> five_baud_answer(const Vehicle& vehicle, const Channel& channel);
std::optional<std::vector<std::uint8_t>> fast_init_answer(const Vehicle& vehicle, const Channel& channel);

}  // namespace zorvik::sim
