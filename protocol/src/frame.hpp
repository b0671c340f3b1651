#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik {

enum class FrameType : std::uint8_t { Request = 1, Response = 2, Event = 3 };

inline constexpr std::uint16_t FRAME_MAGIC = 0x565A;  // "ZV" read as a little-endian u16
inline constexpr std::uint8_t FRAME_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_SIZE = 12;
inline constexpr std::size_t FRAME_OVERHEAD = 16;  // header + CRC
inline constexpr std::uint32_t MAX_PAYLOAD = 65536;

struct Frame {
    std::vector<std::uint8_t> payload;
    std::uint32_t length = 0;  // always payload.size()
    std::uint16_t seq = 0;
    std::uint8_t version = FRAME_VERSION;
    std::uint8_t channel = 0;
    std::uint8_t command = 0;
    FrameType frame_type = FrameType::Request;
};

// The bytes of one frame, or none when the payload is over MAX_PAYLOAD bytes.
std::optional<std::vector<std::uint8_t>> encode_frame(FrameType type, std::uint16_t seq,
                                                      std::uint8_t channel, std::uint8_t command,
                                                      std::span<const std::uint8_t> payload);

// Cuts frames out of a byte stream. Garbage and damaged frames are counted and discarded;
// after a rejected candidate the search resumes one byte later, so no real frame is lost.
//
// Two guards against what a damaged or hostile stream can do:
// - Work is bounded per call: a push (or resume) stops once it has scanned and checked about
//   STEP_WORK bytes and leaves the rest for the next call (pending() says so). Overlapping fake
//   headers that all complete at once would otherwise cost hundreds of megabytes of CRC in one
//   call, and the caller could not look at its deadline or its closed flag meanwhile.
// - A candidate still waiting for its claimed length may have been cut short (a byte lost on a
//   serial line, an interface reset mid-frame), and then real answers pile up behind it. But a
//   long frame is also incomplete while its first reads are decoded, and its data (vehicle
//   data, which any node on the bus controls) may hold the bytes of a valid frame. The bytes so
//   far cannot tell the two apart, so time does: complete, valid frames found behind a waiting
//   candidate are held, not returned. When the candidate completes, a good CRC makes them its
//   payload and a bad one releases them in order; when it is still incomplete HOLD_LIMIT after
//   the first of them was found, it is given up and they are released. Whoever decodes must
//   call resume() now and then while holding() is true, also when no byte arrives.
class FrameDecoder {
public:
    using Clock = std::chrono::steady_clock;

    // Bytes scanned or checked after which a call stops; a frame check already begun finishes,
    // so one call does at most STEP_WORK_BOUND.
    static constexpr std::size_t STEP_WORK = 256 * 1024;
    static constexpr std::size_t STEP_WORK_BOUND = STEP_WORK + MAX_PAYLOAD + FRAME_OVERHEAD;

    // The longest frame is 65,552 bytes; on a serial link at 921,600 baud (ten bits a byte) it
    // takes 0.71 s from its first byte to its last, and the first held frame is found no
    // earlier than its first byte. A second leaves the rest for USB latency and a host busy
    // elsewhere; a TCP link is faster. A frame cut short costs the frames behind it this long.
    static constexpr std::chrono::milliseconds HOLD_LIMIT{1000};

    FrameDecoder() = default;

    // Adds bytes and returns the frames now complete, in stream order, as far as one step's
    // work goes; when pending() is true afterwards, resume() finds the rest. `now` is the time
    // of the step, which the hold is measured against.
    std::vector<Frame> push(std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now());
    // Same, appending to `out` (lets a hot loop reuse one vector).
    void push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now = Clock::now());
    // The two halves of push. `append` either takes all the bytes or, when memory runs out,
    // none; `resume` goes on with whatever waits, as far as one step's work goes. A failed
    // allocation inside `resume` leaves every byte not yet returned in a frame in the buffer.
    void append(std::span<const std::uint8_t> bytes);
    void resume(std::vector<Frame>& out, Clock::time_point now = Clock::now());
    // The last step stopped (at its work bound, or by a failed allocation) with bytes left
    // that have not been examined.
    bool pending() const { return pending_; }
    // Frames are held behind an incomplete candidate: a resume after HOLD_LIMIT releases them
    // unless the candidate completes first.
    bool holding() const { return hold_at_ != NO_HOLD; }
    // push, then every step the bytes need: for callers with no deadline to keep (the
    // simulator, tests).
    std::vector<Frame> push_all(std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now()) {
        std::vector<Frame> out;
        push_all(bytes, out, now);
        return out;
    }
    void push_all(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now = Clock::now()) {
        push(bytes, out, now);
        while (pending_) resume(out, now);
    }

    // Drops the bytes not yet consumed and any work left over; the counters stay.
    void clear_buffer();
    std::size_t buffered() const { return buffer_.size() - start_; }

    std::uint64_t good_frames() const { return good_frames_; }
    std::uint64_t bad_crc() const { return bad_crc_; }
    std::uint64_t skipped_bytes() const { return skipped_bytes_; }
    std::uint64_t bad_version() const { return bad_version_; }
    // Bytes scanned or checked so far, over all calls (the measure STEP_WORK bounds).
    std::uint64_t work() const { return work_; }

private:
    // A candidate found behind the waiting head frame, not yet complete.
    struct Waiting {
        std::uint64_t end;  // stream position one past its last byte
        std::uint64_t at;   // stream position of its magic
        bool operator>(const Waiting& o) const { return end > o.end; }
    };

    static constexpr std::uint64_t NO_HOLD = UINT64_MAX;

    void consume(std::size_t n);
    void decode(std::vector<Frame>& out, Clock::time_point now);
    // Looks behind an incomplete head candidate for a complete, valid frame. True when one was
    // found (`hold_at_` is then its position); false when none is there yet or the work ran out.
    bool probe_behind(std::span<const std::uint8_t> buf, std::uint64_t limit);
    void reset_probe();

    // buffer_[start_..] are the unconsumed bytes; the front is compacted lazily so that
    // consuming a frame does not move the rest of the buffer each time.
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::uint64_t consumed_ = 0;  // stream position of buffer_[start_]
    bool pending_ = false;

    // The stream position of the first valid frame found behind the incomplete head, and when
    // it was found; NO_HOLD once the front reaches it (the frames are then released, or were
    // the payload of a good head and went with it).
    std::uint64_t hold_at_ = NO_HOLD;
    Clock::time_point held_since_{};
    // Incomplete candidates starting before this stream position are given up: frames held
    // behind them waited HOLD_LIMIT.
    std::uint64_t give_up_before_ = 0;
    // The probe behind the head candidate at `probe_head_`: positions before `probe_next_` are
    // examined; those still incomplete wait in `waiting_` (a min-heap by end).
    std::uint64_t probe_head_ = UINT64_MAX;
    std::uint64_t probe_next_ = 0;
    std::vector<Waiting> waiting_;

    std::uint64_t good_frames_ = 0;
    std::uint64_t bad_crc_ = 0;
    std::uint64_t skipped_bytes_ = 0;
    std::uint64_t bad_version_ = 0;
    std::uint64_t work_ = 0;
};

// Little-endian helpers shared by every layer that reads or builds payloads.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace zorvik
