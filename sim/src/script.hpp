#pragma once

// What a test can make the simulated unit do instead of, or around, its normal answer.
// Rules are written through SimCore::script (see sim_core.hpp); the frame builders in
// `frames` make the event frames that rules and SimCore::emit send.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "frame.hpp"

namespace zorvik::sim {

class SimCore;

// One frame to put on the link. It is encoded when it is sent.
struct FrameSpec {
    FrameType type = FrameType::Event;
    // None: inside a scripted answer, the sequence number of the request being answered;
    // sent on its own (SimCore::emit), 0.
    std::optional<std::uint16_t> seq;
    std::uint8_t channel = 0;
    std::uint8_t command = 0;  // command byte or event code
    std::vector<std::uint8_t> payload;
    bool damaged_crc = false;  // the CRC is sent with its lowest bit flipped

    // A copy of this frame whose CRC does not match.
    FrameSpec damaged() const {
        FrameSpec copy = *this;
        copy.damaged_crc = true;
        return copy;
    }
};

// Something sent around an answer: a frame, or bytes exactly as given.
using Extra = std::variant<FrameSpec, std::vector<std::uint8_t>>;

// Encodes a frame spec; `answer_seq` fills an unset sequence number.
std::vector<std::uint8_t> encode_spec(const FrameSpec& spec, std::uint16_t answer_seq);

// A response payload: the status byte, three reserved zero bytes, the reply data.
std::vector<std::uint8_t> response_payload(std::uint8_t status, std::span<const std::uint8_t> data);

// `n` bytes that hold no frame magic (0x5A 0x56), so a decoder skips them all but the last.
std::vector<std::uint8_t> garbage_bytes(std::size_t n);

namespace frames {
// 0xE0: one received vehicle message (4-byte CAN id, big-endian, then data on CAN protocols).
FrameSpec rx_message(std::uint8_t channel, std::vector<std::uint8_t> data, bool ext_id = false);
// 0xE4 kind 4: the unit dropped `lost` received messages; `fifo_overrun` sets flags bit 1.
FrameSpec loss(std::uint8_t channel, std::uint16_t lost, bool fifo_overrun = false);
// 0xE4 kind 5: an ISO 15765 receive was abandoned (code 1 N_Cr, 2 sequence, 3 too long).
FrameSpec abandoned(std::uint8_t channel, std::uint8_t code, std::uint8_t pair_index);
// 0xE4 bus fault present (kind 1 bus-off, 2 error-passive, 3 TP2.0 failure).
FrameSpec bus_fault(std::uint8_t channel, std::uint8_t kind, std::uint8_t value1,
                    std::uint8_t value2);
// 0xE4 bus fault cleared.
FrameSpec bus_fault_cleared(std::uint8_t channel, std::uint8_t kind);
// 0xE6: transmit report for the CMD_WRITE whose sequence number is `tag`.
FrameSpec tx_report(std::uint8_t channel, std::uint16_t tag, std::uint8_t status);
// Any event frame.
FrameSpec event(std::uint8_t channel, std::uint8_t code, std::uint16_t seq,
                std::vector<std::uint8_t> payload);
// A response frame: status byte, three zero bytes, data. Without `seq` it carries the number
// of the request being answered (a second answer to the same request, say).
FrameSpec response(std::uint8_t status, std::vector<std::uint8_t> data = {},
                   std::optional<std::uint16_t> seq = std::nullopt);
}  // namespace frames

// One scripted rule, as SimCore keeps it.
struct Rule {
    std::uint8_t command = 0;
    std::optional<std::uint8_t> channel;  // only requests on this device channel
    int uses = 1;                         // requests it still applies to; negative: no limit

    std::optional<std::uint8_t> status;              // answer with this status byte
    std::optional<std::vector<std::uint8_t>> data;   // answer with this reply data
    std::optional<std::size_t> truncate_to;          // answer with a payload of this many bytes
    bool no_answer = false;                          // send no response
    bool close_link = false;                         // close the link instead of answering
    std::chrono::milliseconds delay{0};              // everything of this request goes out late
    std::vector<Extra> before;                       // sent before the answer
    std::vector<Extra> after;                        // sent right after the answer

    std::optional<std::uint8_t> tx_status;           // CMD_WRITE: status of the transmit report
    std::chrono::milliseconds tx_delay{0};           // CMD_WRITE: report this much after the answer
    bool no_tx_report = false;                       // CMD_WRITE: no transmit report

    std::optional<bool> execute;  // run the command on the unit's state; see executes()

    // A rule that replaces the unit's own answer (status, data, truncation, silence, close)
    // does not run the command unless execute(true) says so: a refused or lost request then
    // leaves the unit as it was, which is what a retry expects.
    bool replaces_answer() const {
        return status || data || truncate_to || no_answer || close_link;
    }
    bool executes() const { return execute.value_or(!replaces_answer()); }
};

// Builds a Rule and hands it to the simulator when it is destroyed, that is at the end of
// the statement that wrote it:
//
//     sim.script(cmd::PING).status(status::DEVICE_IN_USE);           // next ping refused
//     sim.script(cmd::WRITE).persistent().tx_report_status(9);      // every write fails on bus
//     sim.script(cmd::CONNECT).data({});                            // connect without a channel
//     sim.script(cmd::GET_VERSION).delay(std::chrono::milliseconds(800));
//     sim.script(cmd::READ_VBATT).before(frames::bus_fault(0, 1, 255, 12)).truncate(3);
//     sim.script(cmd::DISCONNECT).on_channel(3).no_answer();
//     sim.script(cmd::PING).before_garbage(40).before(frames::rx_message(1, {}).damaged());
//     sim.script(cmd::GET_SERIAL).close_link();
//
// Rules apply in the order written; a request takes the first rule of its command (and
// channel) that has uses left. By default a rule applies once.
class RuleBuilder {
public:
    RuleBuilder(const RuleBuilder&) = delete;
    RuleBuilder& operator=(const RuleBuilder&) = delete;
    ~RuleBuilder();

    RuleBuilder& on_channel(std::uint8_t channel);
    RuleBuilder& times(int n);     // the next n matching requests
    RuleBuilder& persistent();     // every matching request until SimCore::clear_rules

    RuleBuilder& status(std::uint8_t status);
    RuleBuilder& data(std::vector<std::uint8_t> reply_data);
    RuleBuilder& truncate(std::size_t payload_bytes);  // n < 4: status byte (if n > 0), zeros
    RuleBuilder& no_answer();
    RuleBuilder& close_link();  // `before` extras still go out, then the link is closed
    RuleBuilder& delay(std::chrono::milliseconds delay);

    RuleBuilder& before(FrameSpec frame);
    RuleBuilder& before_raw(std::vector<std::uint8_t> bytes);
    RuleBuilder& before_garbage(std::size_t n);
    RuleBuilder& after(FrameSpec frame);
    RuleBuilder& after_raw(std::vector<std::uint8_t> bytes);
    RuleBuilder& after_garbage(std::size_t n);

    RuleBuilder& tx_report_status(std::uint8_t status);
    RuleBuilder& tx_report_delay(std::chrono::milliseconds delay);
    RuleBuilder& no_tx_report();

    RuleBuilder& execute(bool run_command);

private:
    friend class SimCore;
    RuleBuilder(SimCore& core, std::uint8_t command);

    SimCore* core_;
    Rule rule_;
};

}  // namespace zorvik::sim
