#pragma once

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "crc32.hpp"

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

// An allocator whose resize leaves new elements uninitialised: the decoder's CRC registers are
// written right after they are made room for, and zeroing them first costs a pass over memory
// as large as four times the bytes read.
template <typename T>
struct DefaultInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInit<U>;
    };
    DefaultInit() = default;
    template <typename U>
    DefaultInit(const DefaultInit<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Cuts frames out of a byte stream. Garbage and damaged frames are counted and discarded;
// after a rejected candidate the search resumes one byte later, so no real frame is lost.
//
// Three guards against what a damaged or hostile stream can do:
// - Work is bounded per call: a push (or resume) stops once it has scanned and checked about
//   STEP_WORK units and leaves the rest for the next call (pending() says so), so that the
//   caller looks at its deadline and its closed flag between bounded steps.
// - Work is bounded over the stream: a frame complete at the front is checked with one run of
//   the CRC over it; any other candidate's bytes are run through the CRC at most once more, and
//   the register is kept at every position so far, so that its CRC follows from the registers at
//   its two ends in constant work, whatever its length. What the search behind a
//   waiting head learns (complete valid frames, candidates still incomplete) is kept when the
//   head changes, so each stream position is examined by it once. In all, work() grows by at
//   most WORK_PER_BYTE for each byte taken in.
// - A candidate still waiting for its claimed length may have been cut short (a byte lost on a
//   serial line, an interface reset mid-frame), and then real answers pile up behind it. But a
//   long frame is also incomplete while its first reads are decoded, and its data (vehicle
//   data, which any node on the bus controls) may hold the bytes of a valid frame. The bytes so
//   far cannot tell the two apart, so time does, measured by when bytes arrived (the time given
//   with them), never by when they happen to be decoded: complete, valid frames found behind a
//   waiting candidate are held, not returned. When the candidate completes, a good CRC makes
//   them its payload and a bad one releases them in order. When it is still incomplete, it is
//   given up (and the held frames released) once the link has been silent for hold() with
//   every byte it delivered examined, or after HOLD_CAP of reading (of each gap between reads
//   at most READ_GAP_COUNTED) since the first held frame arrived, whichever comes first; a frame's hold runs from its own arrival and never starts again, so a chain of
//   heads cut short costs one hold in all. Time is what the caller's reads say: bytes arrived
//   at the read that brought them, and the link was silent only up to a read that came back
//   with nothing (resume with a time). Work left over is resumed without one, so however late
//   it runs it judges a hold as of the last read: a byte waiting unread is no silence. The
//   caller must resume with a time now and then while holding() is true. An event head given
//   up is a message lost: take_lost_heads() names the channels of those given up.
class FrameDecoder {
public:
    using Clock = std::chrono::steady_clock;

    // Work units after which a call stops; a frame check and copy already begun finishes, so
    // one call does at most STEP_WORK_BOUND.
    static constexpr std::size_t STEP_WORK = 256 * 1024;
    // One candidate's check: its header and two CRC registers combined.
    static constexpr std::size_t CHECK_WORK = 16;
    static constexpr std::size_t STEP_WORK_BOUND = STEP_WORK + CHECK_WORK + MAX_PAYLOAD + FRAME_OVERHEAD;
    // A byte is run through the CRC at most twice (2), scanned once from the front and once by the search
    // behind a waiting head (2) and copied once into a frame (1); a magic needs two bytes, and
    // each is checked at most twice, from the front and from behind (16 for every 2 bytes).
    static constexpr std::size_t WORK_PER_BYTE = 20;

    // Silence after which frames held behind an incomplete head are let go. On serial the
    // longest frame (65,552 bytes) takes 0.71 s at 921,600 baud and a USB serial port does not
    // pause for long: a second covers it. A TCP link loses no byte in transit but WiFi stalls for
    // a second or more, and a head waiting through a stall is most likely the long frame it
    // claims to be: two seconds outlast a stall of 1.5 s with room for a busy host.
    static constexpr std::chrono::milliseconds SERIAL_HOLD{1000};
    static constexpr std::chrono::milliseconds TCP_HOLD{2000};
    // A link that never falls silent (a trickle of events behind a head cut short) still gets
    // its held frames out this long after the first of them arrived: a long frame arrives in
    // under a second on either link, so five mean the head was cut short, and the host then
    // waits no longer than a request's longest time-out.
    static constexpr std::chrono::milliseconds HOLD_CAP{5000};
    // The most of one gap between reads that HOLD_CAP counts: a host that reads every slice, or
    // polls every 100 ms, counts all of it.
    static constexpr std::chrono::milliseconds READ_GAP_COUNTED{100};

    FrameDecoder() = default;

    void set_hold(std::chrono::milliseconds silence) { hold_ = silence; }
    std::chrono::milliseconds hold() const { return hold_; }

    // Adds bytes that a read brought at `now` (none: the read came back empty) and returns the
    // frames now complete, in stream order, as far as one step's work goes; when pending() is
    // true afterwards, resume() finds the rest.
    std::vector<Frame> push(std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now());
    // Same, appending to `out` (lets a hot loop reuse one vector).
    void push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now = Clock::now());
    // The two halves of push. `append` either takes all the bytes (a read brought them at
    // `arrived`) or, when memory runs out, none; `resume` goes on with whatever waits, as far as
    // one step's work goes, judging holds as of the last read. With a time, a read of the link
    // at `now` came back empty first. A failed allocation inside `resume` leaves every byte not
    // yet returned in a frame in the buffer.
    void append(std::span<const std::uint8_t> bytes, Clock::time_point arrived = Clock::now());
    void resume(std::vector<Frame>& out);
    void resume(std::vector<Frame>& out, Clock::time_point now);
    // The last step stopped (at its work bound, or by a failed allocation) with bytes left
    // that have not been examined.
    bool pending() const { return pending_; }
    // Frames are held behind an incomplete candidate: a resume after the hold releases them
    // unless the candidate completes first.
    bool holding() const { return holding_; }
    // At least the number of complete, valid frames held behind the head: what giving it up
    // would release at once.
    std::size_t held() const { return found_.size(); }
    // The channels of event heads given up since the last call: each lost its message.
    std::bitset<256> take_lost_heads() { return std::exchange(lost_heads_, {}); }
    bool heads_lost() const { return lost_heads_.any(); }
    // push, then every step the bytes need: for callers with no deadline to keep (the
    // simulator, tests).
    std::vector<Frame> push_all(std::span<const std::uint8_t> bytes, Clock::time_point now = Clock::now()) {
        std::vector<Frame> out;
        push_all(bytes, out, now);
        return out;
    }
    void push_all(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now = Clock::now()) {
        push(bytes, out, now);
        while (pending_) resume(out);
    }

    // Drops the bytes not yet consumed and any work left over; the counters stay.
    void clear_buffer();
    std::size_t buffered() const { return buffer_.size() - start_; }

    std::uint64_t good_frames() const { return good_frames_; }
    std::uint64_t bad_crc() const { return bad_crc_; }
    std::uint64_t skipped_bytes() const { return skipped_bytes_; }
    std::uint64_t bad_version() const { return bad_version_; }
    // Work units so far, over all calls (the measure STEP_WORK and WORK_PER_BYTE bound).
    std::uint64_t work() const { return work_; }

private:
    // A candidate behind the front: [at, end) in stream positions.
    struct Span {
        std::uint64_t at;
        std::uint64_t end;
    };
    // Bytes up to stream position `end` (from the end of the one before) arrived at `at`.
    struct Arrival {
        std::uint64_t end;
        Clock::time_point at;
        Clock::duration clock;  // read_clock_ then
    };

    void consume(std::size_t n);
    void decode(std::vector<Frame>& out);
    // Runs the CRC over the bytes before buffer_[upto] not yet run through it, as far as the
    // step allows; true when it got there.
    bool extend_registers(std::uint64_t limit, std::size_t upto);
    bool crc_ok(std::uint64_t at, std::size_t total);
    // Goes on with the search behind the front. True once every buffered position has been
    // examined and every candidate that has completed checked; false when the work ran out.
    bool probe_behind(std::uint64_t limit);
    // The first complete valid frame found behind the front, if any.
    const Span* first_held();
    Clock::duration arrival_clock(std::uint64_t position) const;
    Clock::duration read_clock_after(Clock::time_point read) const;
    std::size_t index_of(std::uint64_t position) const {
        return static_cast<std::size_t>(position - consumed_) + start_;
    }

    // buffer_[start_..] are the unconsumed bytes; the front is compacted lazily so that
    // consuming a frame does not move the rest of the buffer each time.
    std::vector<std::uint8_t> buffer_;
    // registers_[i]: the CRC register (run from 0 at some earlier point, at most the front)
    // before buffer_[i], for i from the front to registers_.size() - 1. Bytes are run through
    // it when a check needs them, so a frame's own CRC and garbage cost nothing.
    std::vector<std::uint32_t, DefaultInit<std::uint32_t>> registers_{0};
    Crc32Shifter shifter_;
    std::size_t start_ = 0;
    std::uint64_t consumed_ = 0;  // stream position of buffer_[start_]
    bool pending_ = false;
    bool holding_ = false;

    std::deque<Arrival> arrivals_;
    Clock::time_point last_arrival_{};
    Clock::time_point last_read_{};  // the latest read, with bytes or without
    // Time spent reading: what HOLD_CAP counts. A host away between reads leaves the bytes
    // waiting in the operating system, which says nothing of a link that keeps trickling.
    Clock::duration read_clock_{};
    Clock::duration last_arrival_clock_{};
    bool arrived_ = false;
    std::chrono::milliseconds hold_ = SERIAL_HOLD;
    // Incomplete candidates starting before this stream position are given up: frames held
    // behind them waited out their hold.
    std::uint64_t give_up_before_ = 0;

    // The search behind the front: positions before `probe_next_` are examined; candidates
    // still incomplete wait in `waiting_` (a min-heap by end), complete valid ones in `found_`
    // (a min-heap by position). Entries the front has passed are dropped as they come up.
    std::uint64_t probe_next_ = 0;
    std::vector<Span> waiting_;
    std::vector<Span> found_;
    std::bitset<256> lost_heads_;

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
