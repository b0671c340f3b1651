/*
 * Turns what a test scripts into wire bytes and stored rules. encode_spec and response_payload
 * build the encoded form of frames. The `frames` helpers fill a FrameSpec for each event kind
 * through event(). RuleBuilder collects one Rule through chained setters. Its destructor hands the
 * finished rule to SimCore::install, so the rule takes effect once the statement that wrote it
 * ends. A later setter on the same field overwrites an earlier one, while before and after extras
 * accumulate in call order.
 */
#include "script.hpp"

#include <algorithm>

#include "sim_core.hpp"
#include "wire.hpp"

namespace zorvik::sim {

std::vector<std::uint8_t> encode_spec(const FrameSpec& spec, std::uint16_t answer_seq) {
    // A scripted payload over the frame limit is cut rather than dropped silently.
    std::span<const std::uint8_t> payload(spec.payload);
    // Cutting to MAX_PAYLOAD keeps the size that encode_frame is given within the frame limit.
    if (payload.size() > MAX_PAYLOAD) payload = payload.first(MAX_PAYLOAD);
    // An unset seq takes answer_seq. Callers pass 0 for frames sent outside an answer, and the
    // answered request's number for extras around an answer.
    auto bytes = *encode_frame(spec.type, spec.seq.value_or(answer_seq), spec.channel, spec.command,
                               payload);
    // Per the FrameSpec note this flips the CRC's lowest bit, which sits in the byte four from the
    // end.
    if (spec.damaged_crc) bytes[bytes.size() - 4] ^= 0x01;
    return bytes;
}

std::vector<std::uint8_t> response_payload(std::uint8_t status, std::span<const std::uint8_t> data) {
    // Bytes 1 to 3 stay zero as the reserved field; status 0x00 with data {0xAA} gives {00 00 00
    // 00 AA}.
    std::vector<std::uint8_t> out(4 + data.size(), 0);
    out[0] = status;
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

std::vector<std::uint8_t> garbage_bytes(std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The value is i * 37 + 1 cut to a byte: 1, 38, 75, 112 and so on. Since 37 is odd the
        // pattern repeats every 256 bytes. A 0x5A is bumped to 0x5B so the first magic byte never
        // appears.
        auto b = static_cast<std::uint8_t>(i * 37 + 1);
        if (b == 0x5A) b = 0x5B;
        out.push_back(b);
    }
    return out;
}

namespace frames {

FrameSpec rx_message(std::uint8_t channel, std::vector<std::uint8_t> data, bool ext_id) {
    // The extended-id flag travels in the event's seq field as 1 or 0, not in the payload.
    return event(channel, evt::RX_MESSAGE, ext_id ? 1 : 0, std::move(data));
}

FrameSpec loss(std::uint8_t channel, std::uint16_t lost, bool fifo_overrun) {
    // Payload: kind 4, the lost count low byte first, then the flags byte. A lost count of 300
    // with overrun gives {4, 0x2C, 0x01, 0x02}.
    return event(channel, evt::LOSS_OR_FAULT, 0,
                 {4, static_cast<std::uint8_t>(lost), static_cast<std::uint8_t>(lost >> 8),
                  static_cast<std::uint8_t>(fifo_overrun ? 0x02 : 0x00)});
}

FrameSpec abandoned(std::uint8_t channel, std::uint8_t code, std::uint8_t pair_index) {
    // Kind 5 layout: code, pair index, then a zero byte.
    return event(channel, evt::LOSS_OR_FAULT, 0, {5, code, pair_index, 0});
}

FrameSpec bus_fault(std::uint8_t channel, std::uint8_t kind, std::uint8_t value1,
                    std::uint8_t value2) {
    // The kind is the first payload byte, and a zero last byte marks the fault as present.
    return event(channel, evt::LOSS_OR_FAULT, 0, {kind, value1, value2, 0});
}

FrameSpec bus_fault_cleared(std::uint8_t channel, std::uint8_t kind) {
    // A last byte of 1 marks the fault as cleared; both values go out as zero.
    return event(channel, evt::LOSS_OR_FAULT, 0, {kind, 0, 0, 1});
}

FrameSpec tx_report(std::uint8_t channel, std::uint16_t tag, std::uint8_t status) {
    // The tag goes low byte first: tag 0x0102 with status 9 gives {0x02, 0x01, 9, 0}.
    return event(channel, evt::TX_REPORT, 0,
                 {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), status, 0});
}

FrameSpec event(std::uint8_t channel, std::uint8_t code, std::uint16_t seq,
                std::vector<std::uint8_t> payload) {
    FrameSpec f;
    f.type = FrameType::Event;
    f.seq = seq;
    f.channel = channel;
    f.command = code;
    f.payload = std::move(payload);
    return f;
}

FrameSpec response(std::uint8_t status, std::vector<std::uint8_t> data,
                   std::optional<std::uint16_t> seq) {
    FrameSpec f;
    f.type = FrameType::Response;
    // With seq unset, encode_spec later fills in the answered request's number; channel and
    // command stay 0.
    f.seq = seq;
    f.payload = response_payload(status, data);
    return f;
}

}  // namespace frames

RuleBuilder::RuleBuilder(SimCore& core, std::uint8_t command) : core_(&core) {
    rule_.command = command;
}

// The rule exists only after the temporary builder dies at the end of the full expression. A rule
// whose uses is 0 is dropped by install.
RuleBuilder::~RuleBuilder() { core_->install(std::move(rule_)); }

RuleBuilder& RuleBuilder::on_channel(std::uint8_t channel) { rule_.channel = channel; return *this; }
// n of 0 makes a rule that install drops; a negative n behaves like persistent().
RuleBuilder& RuleBuilder::times(int n) { rule_.uses = n; return *this; }
RuleBuilder& RuleBuilder::persistent() { rule_.uses = -1; return *this; }
RuleBuilder& RuleBuilder::status(std::uint8_t s) { rule_.status = s; return *this; }
RuleBuilder& RuleBuilder::data(std::vector<std::uint8_t> d) { rule_.data = std::move(d); return *this; }
RuleBuilder& RuleBuilder::truncate(std::size_t n) { rule_.truncate_to = n; return *this; }
RuleBuilder& RuleBuilder::no_answer() { rule_.no_answer = true; return *this; }
RuleBuilder& RuleBuilder::close_link() { rule_.close_link = true; return *this; }
RuleBuilder& RuleBuilder::delay(std::chrono::milliseconds d) { rule_.delay = d; return *this; }

RuleBuilder& RuleBuilder::before(FrameSpec f) { rule_.before.emplace_back(std::move(f)); return *this; }
RuleBuilder& RuleBuilder::before_raw(std::vector<std::uint8_t> b) {
    rule_.before.emplace_back(std::move(b));
    return *this;
}
// Extras accumulate in call order, so before_garbage(40) followed by before(f) sends the garbage
// first.
RuleBuilder& RuleBuilder::before_garbage(std::size_t n) { return before_raw(garbage_bytes(n)); }
RuleBuilder& RuleBuilder::after(FrameSpec f) { rule_.after.emplace_back(std::move(f)); return *this; }
RuleBuilder& RuleBuilder::after_raw(std::vector<std::uint8_t> b) {
    rule_.after.emplace_back(std::move(b));
    return *this;
}
RuleBuilder& RuleBuilder::after_garbage(std::size_t n) { return after_raw(garbage_bytes(n)); }

RuleBuilder& RuleBuilder::tx_report_status(std::uint8_t s) { rule_.tx_status = s; return *this; }
RuleBuilder& RuleBuilder::tx_report_delay(std::chrono::milliseconds d) { rule_.tx_delay = d; return *this; }
RuleBuilder& RuleBuilder::no_tx_report() { rule_.no_tx_report = true; return *this; }
// Overrides executes(): without this call, a rule that replaces the answer leaves the command
// unrun.
RuleBuilder& RuleBuilder::execute(bool run) { rule_.execute = run; return *this; }

}  // namespace zorvik::sim
