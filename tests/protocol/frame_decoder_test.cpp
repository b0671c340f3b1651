#include <gtest/gtest.h>

#include "frame.hpp"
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

}  // namespace
}  // namespace zorvik
