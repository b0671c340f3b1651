#include <gtest/gtest.h>

#include "frame.hpp"
#include "hostile_frames.hpp"
#include "test_data.hpp"

namespace zorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_bytes(FrameType type, std::uint16_t seq, Bytes payload = {}, std::uint8_t channel = 0,
                  std::uint8_t command = 0) {
    return *encode_frame(type, seq, channel, command, payload);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint16_t> seqs(const std::vector<Frame>& frames) {
    std::vector<std::uint16_t> out;
    for (const auto& f : frames) out.push_back(f.seq);
    return out;
}

TEST(FrameDecoder, SplitAtEveryOffsetComesOutOfTheLastPush) {
    const Bytes frame = frame_bytes(FrameType::Response, 7, {0, 0, 0, 0, 0xAA, 0xBB}, 3, 0x13);
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameDecoder d;
        EXPECT_TRUE(d.push(std::span(frame).first(cut)).empty());
        EXPECT_EQ(d.skipped_bytes(), 0u);
        EXPECT_EQ(d.good_frames(), 0u);
        auto frames = d.push(std::span(frame).subspan(cut));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].seq, 7);
        EXPECT_EQ(frames[0].channel, 3);
        EXPECT_EQ(frames[0].command, 0x13);
        EXPECT_EQ(frames[0].payload, (Bytes{0, 0, 0, 0, 0xAA, 0xBB}));
        EXPECT_EQ(d.good_frames(), 1u);
    }
}

TEST(FrameDecoder, TwoFramesInOnePushInOrder) {
    FrameDecoder d;
    auto frames = d.push(concat({frame_bytes(FrameType::Event, 1), frame_bytes(FrameType::Response, 2)}));
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(frames[0].frame_type, FrameType::Event);
    EXPECT_EQ(frames[1].frame_type, FrameType::Response);
}

TEST(FrameDecoder, GarbageBeforeAFrameIsCounted) {
    FrameDecoder d;
    auto frames = d.push(concat({Bytes{1, 2, 3, 0x5A, 4, 0x56}, frame_bytes(FrameType::Response, 9)}));
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{9}));
    EXPECT_EQ(d.skipped_bytes(), 6u);
}

TEST(FrameDecoder, GarbageAloneKeepsItsLastByte) {
    FrameDecoder d;
    EXPECT_TRUE(d.push(Bytes{1}).empty());
    EXPECT_EQ(d.skipped_bytes(), 0u);
    EXPECT_EQ(d.buffered(), 1u);

    FrameDecoder e;
    EXPECT_TRUE(e.push(Bytes{1, 2, 3, 0x5A}).empty());
    EXPECT_EQ(e.skipped_bytes(), 3u);
    Bytes frame = frame_bytes(FrameType::Event, 4);
    auto frames = e.push(std::span(frame).subspan(1));  // starts with 0x56
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(e.skipped_bytes(), 3u);
}

TEST(FrameDecoder, DamagedCrcThenGoodFrame) {
    Bytes bad = frame_bytes(FrameType::Response, 1, {0, 0, 0, 0, 1, 2, 3});
    bad.back() ^= 0xFF;
    FrameDecoder d;
    auto frames = d.push(concat({bad, frame_bytes(FrameType::Response, 2)}));
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{2}));
    EXPECT_EQ(d.bad_crc(), 1u);
    EXPECT_EQ(d.skipped_bytes(), bad.size());
}

TEST(FrameDecoder, MagicInsidePayloads) {
    const Bytes inner = frame_bytes(FrameType::Event, 0x33);
    // Inside a good frame the embedded frame is payload, never a frame of its own.
    FrameDecoder good;
    auto frames = good.push(frame_bytes(FrameType::Event, 1, inner));
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{1}));
    // Inside a damaged frame it is found once the damaged frame's first byte is dropped.
    Bytes bad = frame_bytes(FrameType::Event, 1, inner);
    bad.back() ^= 1;
    FrameDecoder damaged;
    frames = damaged.push(bad);
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{0x33}));
    EXPECT_EQ(damaged.bad_crc(), 1u);
}

TEST(FrameDecoder, StrayMagicWithLargeLengthLosesNoRealFrame) {
    // Version 1, type 2, length 200: the decoder must wait for 216 bytes before judging it.
    Bytes stray{0x5A, 0x56, 1, 2, 0, 0, 0, 0, 200, 0, 0, 0};
    FrameDecoder d;
    EXPECT_TRUE(d.push(stray).empty());
    Bytes reals;
    for (std::uint16_t s = 10; s < 30; ++s) reals = concat({reals, frame_bytes(FrameType::Event, s, {1, 2, 3})});
    ASSERT_GE(reals.size() + stray.size(), 216u);
    auto frames = d.push(reals);
    std::vector<std::uint16_t> expected;
    for (std::uint16_t s = 10; s < 30; ++s) expected.push_back(s);
    EXPECT_EQ(seqs(frames), expected);
    EXPECT_EQ(d.bad_crc(), 1u);
    EXPECT_EQ(d.skipped_bytes(), stray.size());
}

TEST(FrameDecoder, BadHeaderFieldsCostOneByteEach) {
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
        std::uint64_t bad_version;
    };
    const Case cases[] = {
        {"version 2", 2, 2, 1},
        {"type 0", 3, 0, 0},
        {"type 4", 3, 4, 0},
        {"length 65537", 10, 1, 0},  // 0x00010001 with byte 8 set to 1 below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes header = frame_bytes(FrameType::Response, 5, {0, 0, 0, 0});
        header[c.offset] = c.value;
        if (c.offset == 10) header[8] = 1;
        FrameDecoder d;
        auto frames = d.push(concat({header, frame_bytes(FrameType::Response, 6)}));
        EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{6}));
        EXPECT_EQ(d.bad_version(), c.bad_version);
        EXPECT_EQ(d.bad_crc(), 0u);
        EXPECT_EQ(d.skipped_bytes(), header.size());
    }
}

TEST(FrameDecoder, EmptyAndMaximalPayloads) {
    EXPECT_EQ(frame_bytes(FrameType::Request, 1).size(), 16u);
    EXPECT_FALSE(encode_frame(FrameType::Request, 1, 0, 0, Bytes(65537)));
    Bytes big(65536, 0x5A);  // magic bytes everywhere in the payload
    auto encoded = encode_frame(FrameType::Event, 2, 1, 0xE0, big);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 65552u);
    FrameDecoder d;
    auto frames = d.push(concat({frame_bytes(FrameType::Event, 1), *encoded}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].payload.empty());
    EXPECT_EQ(frames[1].payload, big);
}

TEST(FrameDecoder, ClearBufferDropsPartialFrameKeepsCounters) {
    FrameDecoder d;
    d.push(Bytes{9, 9, 9});
    Bytes frame = frame_bytes(FrameType::Response, 3);
    d.push(std::span(frame).first(8));
    d.clear_buffer();
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_EQ(d.skipped_bytes(), 3u);  // two garbage bytes, then the third once the magic came
    EXPECT_EQ(seqs(d.push(frame)), (std::vector<std::uint16_t>{3}));
}

// The first `keep` bytes of a frame whose header claims `length` payload bytes.
Bytes cut_short(std::uint32_t length, std::size_t keep) {
    Bytes frame = frame_bytes(FrameType::Event, 4, Bytes(length, 0x11), 1, 0xE0);
    frame.resize(keep);
    return frame;
}

using Clock = FrameDecoder::Clock;
using std::chrono::milliseconds;
const Clock::time_point T0{std::chrono::hours(1)};  // any time will do: the decoder keeps none of its own

// Pushes `bytes` in pieces of `piece`, each at `now`.
void push_pieces(FrameDecoder& d, std::span<const std::uint8_t> bytes, std::size_t piece, std::vector<Frame>& out,
                 Clock::time_point now) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        d.push(bytes.subspan(at, std::min(piece, bytes.size() - at)), out, now);
    }
}

// A frame cut short (a byte lost on the line, or the interface reset mid-frame) holds the valid
// frames behind it for HOLD_LIMIT from the first one's arrival, then gives way to them, also
// without another byte; until then nothing behind it comes out.
TEST(FrameDecoder, CutShortFrameGivesWayToTheFramesBehindItAfterTheHold) {
    struct Case {
        const char* name;
        std::uint32_t claimed;
        std::size_t piece;  // the good frames arrive in pushes of this size
    };
    const Case cases[] = {
        {"4128 bytes claimed, whole answer", 4128, 1000},
        {"64 KiB claimed, whole answer", 65536, 1000},
        {"64 KiB claimed, byte by byte", 65536, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        const Bytes head = cut_short(c.claimed, 112);
        EXPECT_TRUE(d.push(head, T0).empty());
        EXPECT_FALSE(d.holding());  // nothing behind it yet: it simply waits, however long
        const Clock::time_point found = T0 + std::chrono::seconds(30);
        const Bytes answers = concat({frame_bytes(FrameType::Response, 8, {0, 0, 0, 0, 1}),
                                      frame_bytes(FrameType::Event, 9, {5}, 1, 0xE0)});
        std::vector<Frame> frames;
        push_pieces(d, answers, c.piece, frames, found);
        EXPECT_FALSE(d.pending());
        EXPECT_TRUE(d.holding());
        d.resume(frames, found + FrameDecoder::HOLD_LIMIT - milliseconds(1));
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(d.skipped_bytes(), 0u);
        d.resume(frames, found + FrameDecoder::HOLD_LIMIT);
        EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{8, 9}));
        EXPECT_FALSE(d.holding());
        EXPECT_EQ(d.skipped_bytes(), head.size());
        EXPECT_EQ(d.bad_crc(), 0u);
        EXPECT_EQ(d.buffered(), 0u);
    }

    // Two heads cut short one inside the other: both go at once, when the hold ends.
    FrameDecoder d;
    std::vector<Frame> frames;
    d.push(concat({cut_short(4000, 40), cut_short(3000, 60), frame_bytes(FrameType::Event, 7)}), frames, T0);
    d.resume(frames, T0 + FrameDecoder::HOLD_LIMIT);
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(d.skipped_bytes(), 100u);
}

// A long frame is incomplete while its first pieces are decoded; valid frames inside its data
// are its payload and never come out, whatever the pieces and however they are timed within
// the hold.
TEST(FrameDecoder, FramesInsideALongFrameStayItsPayload) {
    Bytes payload(60000, 0x33);
    const Bytes inner = concat({frame_bytes(FrameType::Response, 77, {0, 0, 0, 0}),
                                frame_bytes(FrameType::Event, 78, {1, 2}, 2, 0xE0)});
    std::copy(inner.begin(), inner.end(), payload.begin() + 7);
    std::copy(inner.begin(), inner.end(), payload.end() - 100);
    const Bytes whole = frame_bytes(FrameType::Event, 5, payload, 2, 0xE0);
    struct Case {
        const char* name;
        std::size_t piece;
        milliseconds step;  // between pieces
    };
    const Case cases[] = {
        {"one push", whole.size(), milliseconds(0)},
        {"TCP reads", 1500, milliseconds(0)},
        {"serial reads, 900 ms in all", 1024, milliseconds(15)},
        {"byte by byte", 1, milliseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        std::vector<Frame> out;
        Clock::time_point now = T0;
        for (std::size_t at = 0; at < whole.size(); at += c.piece) {
            d.push(std::span(whole).subspan(at, std::min(c.piece, whole.size() - at)), out, now);
            now += c.step;
        }
        ASSERT_EQ(seqs(out), (std::vector<std::uint16_t>{5}));
        EXPECT_EQ(out[0].payload, payload);
        EXPECT_FALSE(d.holding());
        EXPECT_EQ(d.skipped_bytes(), 0u);
        EXPECT_EQ(d.bad_crc(), 0u);
        EXPECT_EQ(d.good_frames(), 1u);
    }
}

// A head that completes with a bad CRC releases the frames held behind it at once, in order;
// a second incomplete candidate among them holds them no longer than the first hold allows.
TEST(FrameDecoder, HeadFailingItsCrcReleasesTheHeldFrames) {
    const Bytes inner = concat({frame_bytes(FrameType::Event, 1, {1}, 1, 0xE0), frame_bytes(FrameType::Response, 2),
                                frame_bytes(FrameType::Event, 3, {3}, 1, 0xE0)});
    Bytes payload(4000, 0x33);
    std::copy(inner.begin(), inner.end(), payload.begin() + 10);
    Bytes bad = frame_bytes(FrameType::Event, 9, payload, 1, 0xE0);
    bad.back() ^= 1;
    FrameDecoder d;
    std::vector<Frame> out;
    d.push(std::span(bad).first(1500), out, T0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(d.holding());
    d.push(std::span(bad).subspan(1500), out, T0 + milliseconds(500));
    EXPECT_EQ(seqs(out), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_FALSE(d.holding());
    EXPECT_EQ(d.bad_crc(), 1u);
    EXPECT_EQ(d.skipped_bytes() + d.buffered(), bad.size() - inner.size());  // the last byte may start a magic

    // Inside the damaged head, before the held frame, a candidate that is still incomplete.
    Bytes nested_payload(4000, 0x33);
    const Bytes cut = cut_short(20000, 50);
    std::copy(cut.begin(), cut.end(), nested_payload.begin() + 10);
    const Bytes held = frame_bytes(FrameType::Event, 4, {4}, 1, 0xE0);
    std::copy(held.begin(), held.end(), nested_payload.begin() + 100);
    Bytes nested = frame_bytes(FrameType::Event, 9, nested_payload, 1, 0xE0);
    nested.back() ^= 1;
    FrameDecoder e;
    out.clear();
    e.push(std::span(nested).first(1500), out, T0);
    e.push(std::span(nested).subspan(1500), out, T0 + milliseconds(600));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(e.holding());
    e.resume(out, T0 + FrameDecoder::HOLD_LIMIT);
    EXPECT_EQ(seqs(out), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(e.bad_crc(), 1u);
}

TEST(FrameDecoder, WorkPerStepIsBoundedAndTheRestCarriesOver) {
    FrameDecoder d;
    std::vector<Frame> out;
    auto before = d.work();
    d.push(test::crc_bomb(MAX_PAYLOAD), out);
    EXPECT_LE(d.work() - before, FrameDecoder::STEP_WORK_BOUND);
    EXPECT_TRUE(d.pending());
    EXPECT_TRUE(out.empty());
    for (int step = 0; step < 20; ++step) {
        before = d.work();
        d.resume(out);
        EXPECT_LE(d.work() - before, FrameDecoder::STEP_WORK_BOUND);
    }
    EXPECT_TRUE(d.pending());
    EXPECT_GT(d.bad_crc(), 0u);

    // A smaller block (about 11 MB of CRC) worked through to its end: what comes behind is found.
    const Bytes bomb = test::crc_bomb(16384);
    FrameDecoder e;
    e.push(concat({bomb, frame_bytes(FrameType::Response, 3)}), out);
    std::size_t steps = 0;
    while (e.pending()) {
        before = e.work();
        e.resume(out);
        EXPECT_LE(e.work() - before, FrameDecoder::STEP_WORK_BOUND);
        ++steps;
    }
    EXPECT_GT(steps, 10u);
    EXPECT_EQ(seqs(out), (std::vector<std::uint16_t>{3}));
    EXPECT_EQ(e.bad_crc(), 16384u / 12 + 1);
    EXPECT_EQ(e.skipped_bytes(), bomb.size());
}

}  // namespace
}  // namespace zorvik
