#include <gtest/gtest.h>

#include <bitset>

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
// frames behind it until the link has been silent for the hold, then gives way to them, also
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
        d.resume(frames, found + d.hold() - milliseconds(1));
        EXPECT_TRUE(frames.empty());
        EXPECT_EQ(d.skipped_bytes(), 0u);
        d.resume(frames, found + d.hold());
        EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{8, 9}));
        EXPECT_FALSE(d.holding());
        EXPECT_EQ(d.skipped_bytes(), head.size());
        EXPECT_EQ(d.bad_crc(), 0u);
        EXPECT_EQ(d.buffered(), 0u);
        EXPECT_EQ(d.take_lost_heads(), std::bitset<256>().set(1));  // the channel its header names
    }

    // Two heads cut short one inside the other: both go at once, when the hold ends, and each
    // names the channel whose message was lost.
    FrameDecoder d;
    std::vector<Frame> frames;
    d.push(concat({test::cut_short(4000, 40, 3), test::cut_short(3000, 60, 9), frame_bytes(FrameType::Event, 7)}), frames, T0);
    EXPECT_FALSE(d.heads_lost());
    d.resume(frames, T0 + d.hold());
    EXPECT_EQ(seqs(frames), (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(d.skipped_bytes(), 100u);
    EXPECT_EQ(d.take_lost_heads(), std::bitset<256>().set(3).set(9));
    EXPECT_FALSE(d.heads_lost());
}

// Work left over runs without a read of the link: however late it runs, it judges a hold as of
// the last read, so a frame inside a long message whose tail is still unread stays its data.
TEST(FrameDecoder, WorkLeftOverIsNoSilence) {
    Bytes backlog;
    for (int i = 0; i < 63; ++i) backlog = concat({backlog, frame_bytes(FrameType::Event, 1, Bytes(4128, 0x44), 1, 0xE0)});
    Bytes data(4128, 0x33);
    const Bytes inner = frame_bytes(FrameType::Event, 7, {0, 0, 7, 0xE8, 1}, 1, 0xE0);
    std::copy(inner.begin(), inner.end(), data.begin() + 16);
    const Bytes last = frame_bytes(FrameType::Event, 2, data, 1, 0xE0);
    FrameDecoder d;
    d.set_hold(milliseconds(1));
    std::vector<Frame> out;
    d.push(concat({backlog, Bytes(last.begin(), last.begin() + 2000)}), out, T0);
    ASSERT_TRUE(d.pending());  // more than a step's work
    while (d.pending()) d.resume(out);
    EXPECT_TRUE(d.holding());
    EXPECT_EQ(out.size(), 63u);
    d.push(Bytes(last.begin() + 2000, last.end()), out, T0 + std::chrono::seconds(10));
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out.back().seq, 2);
    EXPECT_EQ(out.back().payload, data);
    EXPECT_FALSE(d.heads_lost());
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
    // The link was silent since the second piece, not since the held frame came.
    e.resume(out, T0 + milliseconds(600) + e.hold() - milliseconds(1));
    EXPECT_TRUE(out.empty());
    e.resume(out, T0 + milliseconds(600) + e.hold());
    EXPECT_EQ(seqs(out), (std::vector<std::uint16_t>{4}));
    EXPECT_EQ(e.bad_crc(), 1u);
}

// Held frames go by the link's silence and by their own arrival, never by when they happen to
// be decoded: a stall shorter than the hold keeps a long frame's data its payload, a link that
// keeps trickling lets them go HOLD_CAP after the first arrived, and a chain of heads cut short
// costs one hold in all, not one each.
TEST(FrameDecoder, HoldIsJudgedByArrivalAndSilence) {
    Bytes payload(4128, 0x33);
    const Bytes inner = frame_bytes(FrameType::Response, 7, {0, 0, 0, 0, 1});
    std::copy(inner.begin(), inner.end(), payload.begin() + 16);
    const Bytes whole = frame_bytes(FrameType::Event, 5, payload, 1, 0xE0);
    for (const auto hold : {FrameDecoder::SERIAL_HOLD, FrameDecoder::TCP_HOLD}) {
        SCOPED_TRACE(hold.count());
        // Stalled just short of the hold, looked at every 50 ms meanwhile.
        FrameDecoder d;
        d.set_hold(hold);
        std::vector<Frame> out;
        d.push(std::span(whole).first(1500), out, T0);
        EXPECT_TRUE(d.holding());
        const auto resumed = T0 + hold - milliseconds(1);
        for (auto now = T0; now <= resumed; now += milliseconds(50)) d.resume(out, now);
        d.resume(out, resumed);
        d.push(std::span(whole).subspan(1500), out, resumed);
        ASSERT_EQ(seqs(out), (std::vector<std::uint16_t>{5}));
        EXPECT_EQ(out[0].payload, payload);
    }
    EXPECT_GE(FrameDecoder::TCP_HOLD, milliseconds(1500));

    // A trickle of bytes that complete nothing, every 100 ms, behind a head cut short.
    FrameDecoder t;
    std::vector<Frame> out;
    t.push(concat({cut_short(4128, 40), frame_bytes(FrameType::Event, 9, {1}, 1, 0xE0)}), out, T0);
    const std::uint8_t zero[] = {0};
    auto now = T0;
    for (; now < T0 + FrameDecoder::HOLD_CAP; now += milliseconds(100)) {
        t.push(zero, out, now);
        ASSERT_TRUE(out.empty()) << "released after " << (now - T0).count() << " ns";
    }
    t.push(zero, out, now);
    EXPECT_EQ(seqs(out), (std::vector<std::uint16_t>{9}));

    // Twenty pairs of a head cut short and a frame, all arrived at once: the frames behind heads
    // whose claimed length is in come out with them, the rest at one hold.
    FrameDecoder c;
    out.clear();
    c.push(test::cut_head_chain(20), out, T0);
    c.resume(out, T0 + c.hold() - milliseconds(1));
    EXPECT_LT(out.size(), 12u);
    c.resume(out, T0 + c.hold());
    EXPECT_EQ(out.size(), 20u);
    EXPECT_FALSE(c.holding());
}

// Whatever the stream and however it is cut, the decoder's work stays within WORK_PER_BYTE for
// each byte taken in, and within STEP_WORK_BOUND for each call; and the streams decode as they
// must.
TEST(FrameDecoder, WorkIsBoundedPerByteAndPerStep) {
    Bytes magics;
    for (int i = 0; i < 100000; ++i) magics.insert(magics.end(), {0x5A, 0x56});
    Bytes headers;  // valid headers every 2 bytes, each claiming a length of 0x5A56...
    for (int i = 0; i < 20000; ++i) headers.insert(headers.end(), {0x5A, 0x56, 1, 3, 0x5A, 0x56, 0x5A, 0x56, 0x00, 0x01, 0, 0});
    Bytes bombs;
    for (int i = 0; i < 5; ++i) {
        const Bytes bomb = test::crc_bomb();
        bombs.insert(bombs.end(), bomb.begin(), bomb.end());
    }
    const Bytes tail = frame_bytes(FrameType::Response, 3);
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t frames;  // how many come out, with `tail` the last
    };
    const Case cases[] = {
        {"five CRC bombs", concat({bombs, tail}), 1},
        {"chain of 140 heads cut short", concat({test::cut_head_chain(140), tail}), 141},
        {"stubs of heads before a bomb", concat({test::heads_before_a_bomb(1300, 43000), tail}), 2},
        {"magic at every other byte", concat({magics, tail}), 1},
        {"overlapping headers", concat({headers, tail}), 1},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {64u, 1024u, 1500u, 300000u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            FrameDecoder d;
            std::vector<Frame> out;
            auto now = T0;
            std::uint64_t most = 0;
            const auto step = [&](auto&& call) {
                const auto before = d.work();
                call();
                most = std::max(most, d.work() - before);
            };
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                step([&] { d.push(std::span(c.stream).subspan(at, std::min(piece, c.stream.size() - at)), out, now); });
            }
            while (d.pending() || d.holding()) {
                if (!d.pending()) now += milliseconds(50);
                step([&] { d.resume(out, now); });
            }
            EXPECT_LE(d.work(), FrameDecoder::WORK_PER_BYTE * c.stream.size());
            EXPECT_LE(most, FrameDecoder::STEP_WORK_BOUND);
            EXPECT_LE(now - T0, d.hold() + milliseconds(50));
            ASSERT_EQ(out.size(), c.frames);
            EXPECT_EQ(out.back().seq, 3);
        }
    }

    // A block too big for one step leaves the rest to the next.
    FrameDecoder e;
    std::vector<Frame> out;
    e.push(bombs, out, T0);
    EXPECT_TRUE(e.pending());
    std::size_t steps = 0;
    while (e.pending()) {
        e.resume(out, T0);
        ++steps;
    }
    EXPECT_GT(steps, 1u);
    EXPECT_EQ(e.bad_crc(), 5 * (MAX_PAYLOAD / 12 + 1));
}

// The CRC of a span from the registers at its ends, and of two runs joined, against the CRC
// computed over the bytes themselves, for lengths up to past the longest frame.
TEST(Crc32, SpansAndJoinsFollowFromRegisters) {
    Bytes bytes(70000 + 300);
    std::uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    std::vector<std::uint32_t> reg{0x1234u};  // any start will do
    for (std::uint8_t b : bytes) reg.push_back(crc32_step(reg.back(), b));
    Crc32Shifter shifter;
    for (std::size_t n : {0u, 1u, 4u, 255u, 256u, 257u, 4096u, 65535u, 65548u, 65552u, 65791u, 65792u, 70000u}) {
        for (std::size_t at : {0u, 3u, 299u}) {
            const auto span = std::span(bytes).subspan(at, n);
            const std::uint32_t direct = crc32(span);
            EXPECT_EQ(crc32_between(reg[at], reg[at + n], n), direct) << n << " at " << at;
            EXPECT_EQ(shifter.between(reg[at], reg[at + n], n), direct) << n << " at " << at;
            const std::size_t cut = n / 3;
            EXPECT_EQ(crc32_combine(crc32(span.first(cut)), crc32(span.subspan(cut)), n - cut), direct) << n;
        }
    }
}

}  // namespace
}  // namespace zorvik
