#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "events.hpp"
#include "frame.hpp"
#include "transport.hpp"

namespace zorvik {

// Device command bytes (the frame's command field of a request).
inline constexpr std::uint8_t CMD_PING = 0x00;
inline constexpr std::uint8_t CMD_GET_VERSION = 0x01;
inline constexpr std::uint8_t CMD_GET_SERIAL = 0x02;
inline constexpr std::uint8_t CMD_GET_STATUS = 0x04;
inline constexpr std::uint8_t CMD_READ_VBATT = 0x06;
inline constexpr std::uint8_t CMD_GET_CREDENTIALS = 0x07;
inline constexpr std::uint8_t CMD_SET_NAME = 0x08;
inline constexpr std::uint8_t CMD_PASSKEY = 0x09;
inline constexpr std::uint8_t CMD_FACTORY_RESET = 0x0A;
inline constexpr std::uint8_t CMD_MODE = 0x0D;
inline constexpr std::uint8_t CMD_NEW_PASSPHRASE = 0x0E;
inline constexpr std::uint8_t CMD_GET_PASSKEY = 0x0F;
inline constexpr std::uint8_t CMD_CONNECT = 0x10;
inline constexpr std::uint8_t CMD_DISCONNECT = 0x11;
inline constexpr std::uint8_t CMD_SET_CONFIG = 0x12;
inline constexpr std::uint8_t CMD_GET_CONFIG = 0x13;
inline constexpr std::uint8_t CMD_CLEAR_TX_BUFFER = 0x14;
inline constexpr std::uint8_t CMD_CLEAR_RX_BUFFER = 0x15;
inline constexpr std::uint8_t CMD_WRITE = 0x20;
inline constexpr std::uint8_t CMD_START_PERIODIC = 0x22;
inline constexpr std::uint8_t CMD_STOP_PERIODIC = 0x23;
inline constexpr std::uint8_t CMD_CLEAR_PERIODIC = 0x24;
inline constexpr std::uint8_t CMD_START_FILTER = 0x30;
inline constexpr std::uint8_t CMD_STOP_FILTER = 0x31;
inline constexpr std::uint8_t CMD_CLEAR_FILTERS = 0x32;
inline constexpr std::uint8_t CMD_FIVE_BAUD_INIT = 0x40;
inline constexpr std::uint8_t CMD_FAST_INIT = 0x41;

// Why a request (or a transmit-report wait) failed.
struct RequestError {
    enum class Kind { NoAnswer, Status, Closed, Link };
    Kind kind = Kind::NoAnswer;
    std::uint8_t status = 0;  // Kind::Status: the interface's non-zero status byte
    std::string text;         // Kind::Link: the link's text
    // Kind::Link: the link itself failed (a read or a send), so no later request gets through.
    // Not so for a request too large to frame or an answer too short to read.
    bool link_failed = false;

    static RequestError no_answer() { return {Kind::NoAnswer, 0, {}}; }
    static RequestError status_byte(std::uint8_t s) { return {Kind::Status, s, {}}; }
    static RequestError closed() { return {Kind::Closed, 0, {}}; }
    static RequestError link(std::string t) { return {Kind::Link, 0, std::move(t), true}; }
    // Worded as a link error, but the link is as good as before.
    static RequestError unusable(std::string t) { return {Kind::Link, 0, std::move(t), false}; }
    bool operator==(const RequestError&) const = default;
};

// A successful request: its sequence number and the response data from payload byte 4 on.
struct Reply {
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> data;
};

using Clock = std::chrono::steady_clock;

// The read slice of every wait on the link: the whole milliseconds left before `deadline`,
// capped at 50; 0 when less than a millisecond is left (read only what is waiting).
std::uint32_t read_slice(Clock::time_point deadline, Clock::time_point now = Clock::now());

// One open interface. Not synchronised: in the library each Device sits behind its own mutex,
// held for a whole API call; only `closed` is shared without it.
class Device {
public:
    explicit Device(std::unique_ptr<Transport> link);

    void set_target(std::string text, bool tcp);

    // Runs on a successful answer at its place in the stream: after the frames before it were
    // dispatched and before those behind it in the same read are.
    using OnAnswer = std::function<void(const Reply&)>;

    // Numbers, frames and writes the request, then reads until the response with the same
    // sequence number arrives. Other frames go to dispatch_event in stream order, including
    // those behind the answer in the same read. Nothing is sent once `closed` is raised, and a
    // raised flag also ends a send in progress. The send must be done by `send_by` (default:
    // the link's send time-out from now).
    std::expected<Reply, RequestError> request(std::uint8_t channel, std::uint8_t command,
                                               std::span<const std::uint8_t> payload,
                                               std::uint32_t timeout_ms, const OnAnswer& on_answer = {},
                                               std::optional<Clock::time_point> send_by = {});
    // `request` without the sequence number.
    std::expected<std::vector<std::uint8_t>, RequestError> call(std::uint8_t channel, std::uint8_t command,
                                                                std::span<const std::uint8_t> payload,
                                                                std::uint32_t timeout_ms,
                                                                const OnAnswer& on_answer = {},
                                                                std::optional<Clock::time_point> send_by = {});

    // Stores the error's text unless one is latched already; returns the latched text.
    std::string latch_link_error(const LinkError& error);

    // Reads and throws away input for up to `budget_ms`, then empties the decoder's buffer.
    void drain_link(std::uint32_t poll_ms, std::uint32_t budget_ms);

    // Forgets the receive state and transmit report of a channel byte; its bus fault stays.
    void drop_channel(std::uint8_t channel);

    // One look at the link: a read with the given slice, then reads of what is ready, each
    // decoded before the next, every frame to `on_frame` in order. Bytes the caller is not ready
    // for stay in the operating system (the TCP window, the serial driver), which holds the
    // interface back: the look reads on only while `room` frames, less those handed out, could
    // take whatever another read may bring. Work the decoder left
    // over is resumed first, without reading. True when the look stopped with more perhaps
    // waiting (by the room or by work left over), false when a read found nothing more. A read
    // failure is latched and returned (one after bytes were read comes with the next look).
    template <typename OnFrame>
    std::expected<bool, std::string> read_frames(std::uint32_t slice_ms, std::size_t room, OnFrame&& on_frame);

    // Whether `room` frames could take what one more read may bring (a frame is at least
    // FRAME_OVERHEAD bytes), with the head the decoder waits on and the frames it holds behind it.
    bool room_for_a_read(std::size_t room) const {
        return room >= READ_MAX_BYTES / FRAME_OVERHEAD + 1 + decoder.held();
    }

    std::string target;
    FrameDecoder decoder;
    std::optional<std::string> link_error;
    std::unique_ptr<Transport> transport;
    std::map<std::uint8_t, ChannelState> channels;
    std::map<std::uint8_t, BusFault> faults;
    std::map<std::uint8_t, TxReport> tx_reports;
    std::shared_ptr<std::atomic<bool>> closed;
    std::uint64_t event_counter = 0;
    std::uint16_t seq = 0;
    bool is_tcp = false;
    // Channels that lost a received message when even their receive state could not be made.
    std::array<bool, 256> lost_without_state{};
    // The channel a read is taking messages from, and the most its queue may hold meanwhile: the
    // read hands out what it asked for, and only what stays queued after it is bounded.
    std::optional<std::uint8_t> reading;
    std::size_t reading_limit = 0;

private:
    // Bytes read and frames decoded stay here until the decoder has taken them and each frame
    // has been handled: when an allocation fails on the way (the call then ends with "internal
    // error"), the next read goes on with them instead of losing them.
    std::vector<std::uint8_t> held_;
    Clock::time_point arrived_{};  // when held_ was read
    // A read that failed after bytes had come in the same look.
    std::optional<LinkError> late_error_;
    std::vector<Frame> scratch_;
    std::size_t handled_ = 0;  // scratch_[..handled_] went to their handler
};

// After a step, the channels of event heads the decoder gave up hear of their lost message.
void report_lost_heads(Device& device);

template <typename OnFrame>
std::expected<bool, std::string> Device::read_frames(std::uint32_t slice_ms, std::size_t room, OnFrame&& on_frame) {
    std::size_t taken = 0;
    const auto step = [&](auto&&... now) {
        decoder.resume(scratch_, now...);
        if (decoder.heads_lost()) report_lost_heads(*this);
        while (handled_ < scratch_.size()) {
            ++taken;
            on_frame(scratch_[handled_++]);
        }
        scratch_.clear();
        handled_ = 0;
    };
    // Frames or bytes left by a failed allocation go first, then work left over: the caller
    // looks at its deadline and closed flag between bounded steps, whatever the bytes hold.
    if (handled_ < scratch_.size() || !held_.empty() || decoder.pending()) {
        if (!held_.empty()) {
            decoder.append(held_, arrived_);
            held_.clear();
        }
        step();
        return true;
    }
    if (late_error_) return std::unexpected(latch_link_error(*std::exchange(late_error_, std::nullopt)));
    for (bool first = true;; first = false) {
        auto bytes = first ? transport->read(slice_ms) : transport->read_ready();
        if (!bytes) {
            if (first) return std::unexpected(latch_link_error(bytes.error()));
            late_error_ = std::move(bytes.error());
            return true;
        }
        const auto at = Clock::now();
        if (bytes->empty()) {
            // Silence is a read that found nothing: only now may held frames be judged by it.
            if (decoder.holding()) step(at);
            return false;
        }
        // Kept here until the decoder has them, so that a failed allocation loses no byte.
        held_ = std::move(*bytes);
        arrived_ = at;
        decoder.append(held_, arrived_);
        held_.clear();
        step();
        if (decoder.pending() || taken >= room || !room_for_a_read(room - taken)) return true;
    }
}

}  // namespace zorvik
