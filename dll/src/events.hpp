#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame.hpp"
#include "tx_copies.hpp"

namespace zorvik {

class Device;
struct RequestError;

inline constexpr std::uint8_t EVT_RX_MESSAGE = 0xE0;
inline constexpr std::uint8_t EVT_LOSS_OR_FAULT = 0xE4;
inline constexpr std::uint8_t EVT_TX_REPORT = 0xE6;
inline constexpr std::size_t RX_QUEUE_LIMIT = 512;

// Reasons of a LossRecord.
inline constexpr std::uint8_t LOSS_HOST_QUEUE = 0;
inline constexpr std::uint8_t LOSS_DEVICE_DROPPED = 1;
inline constexpr std::uint8_t LOSS_CAN_FIFO = 2;
inline constexpr std::uint8_t LOSS_ISO15765_ABANDONED = 3;
inline constexpr std::uint8_t LOSS_NONE = 4;

struct RxMessage {
    Frame frame;  // the whole 0xE0 frame; its payload is the message
    std::uint32_t timestamp = 0;
    bool ext_id = false;
    bool tx_copy = false;  // the interface's copy of a message this channel sent
};

struct LossRecord {
    std::uint8_t reason = LOSS_NONE;
    std::uint8_t detail = 0;
    std::uint16_t count = 0;
    bool operator==(const LossRecord&) const = default;
};

struct ChannelState {
    std::deque<RxMessage> queue;
    std::uint64_t last_rx = 0;
    LossRecord loss;
    bool overflow = false;
    TxCopies copies;
};

struct BusFault {
    std::uint64_t counter = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t kind = 0;
    std::uint8_t value1 = 0;
    std::uint8_t value2 = 0;
};

struct TxReport {
    std::uint16_t tag = 0;
    std::uint8_t status = 0;
};

struct ReceiveBatch {
    std::vector<RxMessage> messages;
    std::optional<std::string> link_error;
    LossRecord loss;
    bool overflow = false;
};

// Applies one frame to the device's receive state; non-events and unknown codes change nothing.
void dispatch_event(Device& device, Frame frame);

bool has_messages(const Device& device, std::uint8_t channel);

// Frames a look may take in while no read is taking messages (a write waiting for its answer
// or report): what the fullest receive queue can still hold.
std::size_t receive_room(const Device& device);

// Reads the link until the channel has something (or the time-out ends) and takes up to
// `max` messages together with the pending loss state.
ReceiveBatch pump_until_messages(Device& device, std::uint8_t channel, std::uint32_t timeout_ms,
                                 std::size_t max);

// Waits for the transmit report tagged `tag` on `channel`; returns its status byte.
std::expected<std::uint8_t, RequestError> await_tx_report(Device& device, std::uint8_t channel,
                                                          std::uint16_t tag,
                                                          std::chrono::steady_clock::time_point deadline);

std::optional<BusFault> current_fault(const Device& device, std::uint8_t channel);
bool fault_is_newer(const Device& device, std::uint8_t channel);

// A short text kept in place, without the heap: a read words a loss after it has taken it out
// of the device, where a failed allocation would lose the report.
struct ShortText {
    std::array<char, 128> bytes{};
    std::size_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
};

// Empty for LOSS_NONE: the caller words a bare overflow itself.
ShortText loss_text(const LossRecord& loss);
std::string bus_fault_text(const BusFault& fault);

// Microseconds since the process's first call, plus 1, wrapping modulo 2^32.
std::uint32_t timestamp_us();

}  // namespace zorvik
