// Known answers: frames computed independently (zlib's CRC-32), so the encoder and the
// decoder cannot agree on one mistake.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crc32.hpp"
#include "frame.hpp"
#include "test_data.hpp"

namespace zorvik {
namespace {

struct Vector {
    std::string description;
    std::vector<std::uint8_t> bytes;
};

// Reads frames.txt from the test data directory, skipping blank lines, lines starting with '#' and
// lines without a tab; the text before the first tab is the description and the rest is decoded
// from hex. A missing file yields an empty list, which the size check in EncodeAndDecodeEveryLine
// reports as a failure.
std::vector<Vector> load_vectors() {
    std::ifstream in(test::test_data_dir() + "/frames.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.push_back({line.substr(0, tab), test::from_hex(line.substr(tab + 1))});
    }
    return out;
}

TEST(Crc32, CheckValueAndEmpty) {
    const std::string check = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value for the ASCII digits 1 to 9.
    EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
    // The empty span must give 0 because the initial and final inversions cancel.
    EXPECT_EQ(crc32({}), 0u);
}

TEST(FrameVectors, EncodeAndDecodeEveryLine) {
    auto vectors = load_vectors();
    ASSERT_GE(vectors.size(), 20u) << "frames.txt not found under " << test::test_data_dir();
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.description);
        // Each vector gets a fresh decoder, so every line must hold exactly one complete frame
        // with no bytes before it.
        FrameDecoder decoder;
        auto frames = decoder.push(v.bytes);
        ASSERT_EQ(frames.size(), 1u);
        const Frame& f = frames[0];
        // A frame carries 16 bytes besides its payload.
        EXPECT_EQ(f.length, v.bytes.size() - 16);
        EXPECT_EQ(f.payload.size(), f.length);
        EXPECT_EQ(decoder.bad_crc(), 0u);
        EXPECT_EQ(decoder.skipped_bytes(), 0u);
        // Re-encoding the decoded fields must reproduce the line byte for byte, so the encoder is
        // also held to the independent answers.
        auto encoded = encode_frame(f.frame_type, f.seq, f.channel, f.command, f.payload);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, v.bytes);
    }
}

TEST(FrameVectors, FieldsOfKnownFrames) {
    // "request write on device channel 1 ... seq 5" and the 29-bit rx event.
    auto write = test::from_hex("5a560101050001200f0000004000000007000000000007df0209020ebdc6c2");
    FrameDecoder decoder;
    auto frames = decoder.push(write);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_type, FrameType::Request);
    EXPECT_EQ(frames[0].seq, 5);
    EXPECT_EQ(frames[0].channel, 1);
    EXPECT_EQ(frames[0].command, 0x20);
    EXPECT_EQ(get_u32(frames[0].payload, 0), 0x40u);
    EXPECT_EQ(get_u32(frames[0].payload, 4), 7u);

    auto rx = test::from_hex("5a560103010002e00800000018daf110037f22316d3084b0");
    // The same decoder is reused; the first frame was consumed whole, so nothing buffered should
    // affect this one.
    frames = decoder.push(rx);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].frame_type, FrameType::Event);
    EXPECT_EQ(frames[0].seq, 1);
    EXPECT_EQ(frames[0].channel, 2);
    EXPECT_EQ(frames[0].command, 0xE0);
}

TEST(FrameVectors, MaximalPayloadCrc) {
    std::vector<std::uint8_t> payload(65536);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto frame = encode_frame(FrameType::Request, 1, 0, 0x20, payload);
    ASSERT_TRUE(frame);
    // 65552 is 65536 payload bytes plus 16.
    ASSERT_EQ(frame->size(), 65552u);
    // The last four bytes are the CRC as the frame stores it.
    EXPECT_EQ(std::vector<std::uint8_t>(frame->end() - 4, frame->end()),
              (std::vector<std::uint8_t>{0xf7, 0xdc, 0x1b, 0x84}));
}

}  // namespace
}  // namespace zorvik
