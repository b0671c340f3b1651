// Feeds arbitrary bytes to FrameDecoder in arbitrary chunks and checks what must always hold:
// the counters never shrink, every byte is accounted for (skipped, in a frame, or still
// buffered), no push or resume does more than its bounded work, and a valid frame pushed after
// any bytes comes out of that push and the steps it carries over, without more bytes: at once,
// or once the frames held behind an incomplete candidate have waited out the hold.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame.hpp"

using zorvik::FrameDecoder;
using zorvik::FrameType;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Totals {
    std::uint64_t pushed = 0;
    std::uint64_t in_frames = 0;
};

void push_checked(FrameDecoder& d, std::span<const std::uint8_t> bytes, Totals& t,
                  std::vector<zorvik::Frame>& out, FrameDecoder::Clock::time_point now) {
    const auto good = d.good_frames(), crc = d.bad_crc(), skipped = d.skipped_bytes(), ver = d.bad_version();
    const std::size_t before = out.size();
    const auto work = d.work();
    if (bytes.empty()) {
        d.resume(out, now);
    } else {
        d.push(bytes, out, now);
    }
    check(d.work() - work <= FrameDecoder::STEP_WORK_BOUND);
    t.pushed += bytes.size();
    for (std::size_t i = before; i < out.size(); ++i) {
        check(out[i].payload.size() == out[i].length);
        check(out[i].length <= zorvik::MAX_PAYLOAD);
        t.in_frames += out[i].length + zorvik::FRAME_OVERHEAD;
    }
    check(d.good_frames() == good + (out.size() - before));
    check(d.bad_crc() >= crc && d.skipped_bytes() >= skipped && d.bad_version() >= ver);
    check(d.skipped_bytes() + t.in_frames + d.buffered() == t.pushed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameDecoder d;
    FrameDecoder::Clock::time_point now{};
    Totals totals;
    std::vector<zorvik::Frame> out;
    // The first byte picks the chunk size, so splits at every position get explored.
    std::size_t chunk = size > 0 ? (data[0] % 64) + 1 : 1;
    for (std::size_t at = 1; at < size; at += chunk) {
        std::size_t n = std::min(chunk, size - at);
        push_checked(d, {data + at, n}, totals, out, now);
    }

    const std::vector<std::uint8_t> payload{0xC0, 0xFF, 0xEE};
    auto sentinel = *zorvik::encode_frame(FrameType::Event, 0xBEEF, 7, 0xE6, payload);
    const std::size_t frames_before = out.size();
    push_checked(d, sentinel, totals, out, now);
    // Each hold that ends gives up at least the candidate in front, so this comes to an end.
    while (d.pending() || d.holding()) {
        if (!d.pending()) now += d.hold();
        push_checked(d, {}, totals, out, now);
    }
    // However the input was cut, the work stays within its bound per byte.
    check(d.work() <= FrameDecoder::WORK_PER_BYTE * totals.pushed);
    bool found = false;
    for (std::size_t i = frames_before; i < out.size(); ++i) {
        const auto& f = out[i];
        found = found || (f.seq == 0xBEEF && f.channel == 7 && f.command == 0xE6 && f.payload == payload);
    }
    check(found);
    return 0;
}
