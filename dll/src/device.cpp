/*
 * Sends numbered request frames over the transport and waits for the matching response, handing
 * every other frame to dispatch_event on the way. `request` first refuses to send if a link error
 * is latched or `closed` is raised, then hands the frame to send_all, which can also be stopped by
 * `closed`. It then calls read_frames in slices of at most 50 ms until the response, the deadline
 * or a close. `call` drops the sequence number from the result. The first link error is latched
 * and fails every later request, while drain_link and drop_channel reset buffered input and
 * per-channel state.
 */
#include "device.hpp"

#include <algorithm>

namespace zorvik {

// duration_cast truncates, so 120 ms left gives 50, 30 ms gives 30, and 0.4 ms gives 0.
std::uint32_t read_slice(Clock::time_point deadline, Clock::time_point now) {
    if (now >= deadline) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<std::uint32_t>(std::min<decltype(ms)>(ms, 50));
}

Device::Device(std::unique_ptr<Transport> link)
    : transport(std::move(link)), closed(std::make_shared<std::atomic<bool>>(false)) {}

void Device::set_target(std::string text, bool tcp) {
    target = std::move(text);
    is_tcp = tcp;
    decoder.set_hold(tcp ? FrameDecoder::TCP_HOLD : FrameDecoder::SERIAL_HOLD);
}

// The first error wins: later failures leave it in place, so every later request reports the
// original cause.
std::string Device::latch_link_error(const LinkError& error) {
    if (!link_error) link_error = error.text;
    return *link_error;
}

std::expected<Reply, RequestError> Device::request(std::uint8_t channel, std::uint8_t command,
                                                   std::span<const std::uint8_t> payload,
                                                   std::uint32_t timeout_ms, const OnAnswer& on_answer,
                                                   std::optional<Clock::time_point> send_by) {
    if (link_error) return std::unexpected(RequestError::link(*link_error));
    // A call that got the device after it was closed sends nothing: no message may reach the
    // bus once PassThruClose has returned.
    if (closed->load()) return std::unexpected(RequestError::closed());
    // The counter wraps from 0xFFFF to 1, so 0 is never sent; seq starts at 0, so the first
    // request is numbered 1.
    seq = static_cast<std::uint16_t>(seq == 0xFFFF ? 1 : seq + 1);
    const std::uint16_t my_seq = seq;
    auto frame = encode_frame(FrameType::Request, my_seq, channel, command, payload);
    if (!frame) return std::unexpected(RequestError::unusable("payload too large"));
    if (auto sent = send_all(*transport, *frame, send_by.value_or(Clock::now() + SEND_TIMEOUT), closed.get());
        !sent) {
        // A send ended by the closed flag counts as a close, not a link failure.
        if (sent.error().stopped) return std::unexpected(RequestError::closed());
        return std::unexpected(RequestError::link(std::move(sent.error().error.text)));
    }

    // The deadline starts after the send, so time spent sending does not count against
    // `timeout_ms`.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The flag is checked on every pass, so a close ends the wait after at most one slice of
        // reading.
        if (closed->load()) return std::unexpected(RequestError::closed());
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(RequestError::no_answer());
        std::optional<std::expected<Reply, RequestError>> answer;
        auto read = read_frames(read_slice(deadline, now), receive_room(*this), [&](Frame& f) {
            // Only the first response with this number is taken; a duplicate goes to
            // dispatch_event like any other frame.
            if (!answer && f.frame_type == FrameType::Response && f.seq == my_seq) {
                if (f.payload.size() < 4) {
                    answer = std::unexpected(RequestError::unusable("truncated response"));
                } else if (f.payload[0] != 0) {
                    answer = std::unexpected(RequestError::status_byte(f.payload[0]));
                } else {
                    // The payload is a status byte, three more bytes, then the data: {0, a, b, c,
                    // 0xAA, 0xBB} gives data {0xAA, 0xBB}.
                    answer = Reply{my_seq, std::vector<std::uint8_t>(f.payload.begin() + 4, f.payload.end())};
                    if (on_answer) on_answer(**answer);
                }
            } else {
                dispatch_event(*this, std::move(f));
            }
        });
        if (!read) return std::unexpected(RequestError::link(read.error()));
        // The answer is returned only after the whole look, so the frames behind it in the same
        // read have already been dispatched.
        if (answer) return std::move(*answer);
    }
}

std::expected<std::vector<std::uint8_t>, RequestError> Device::call(std::uint8_t channel, std::uint8_t command,
                                                                    std::span<const std::uint8_t> payload,
                                                                    std::uint32_t timeout_ms, const OnAnswer& on_answer,
                                                                    std::optional<Clock::time_point> send_by) {
    auto reply = request(channel, command, payload, timeout_ms, on_answer, send_by);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->data);
}

void Device::drain_link(std::uint32_t poll_ms, std::uint32_t budget_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    // The loop stops on the budget, on a failed read or on the first empty read, whichever comes
    // first.
    while (Clock::now() < deadline) {
        auto bytes = transport->read(poll_ms);
        if (!bytes || bytes->empty()) break;  // a failure here is dropped, not latched
    }
    // Clearing these drops bytes, a pending late error and partial frames, so the next read_frames
    // starts on fresh input.
    held_.clear();
    late_error_.reset();
    decoder.clear_buffer();
}

void Device::drop_channel(std::uint8_t channel) {
    channels.erase(channel);
    // `faults` is left untouched, so the channel's bus fault survives.
    lost_without_state[channel] = false;
    tx_reports.erase(channel);
}

}  // namespace zorvik
