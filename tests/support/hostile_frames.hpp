#pragma once
// Byte streams a damaged or hostile interface may send, shared by the decoder's unit tests and
// the library's link-fault tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.hpp"

namespace zorvik::test {

// Overlapping fake event headers every 12 bytes, the one at offset 12k claiming `payload` - 12k
// bytes: all of them complete on the block's last byte. With a 64 KiB payload they are 5462 and
// checking them all costs about 179 MB of CRC.
inline std::vector<std::uint8_t> crc_bomb(std::uint32_t payload = MAX_PAYLOAD) {
    std::vector<std::uint8_t> block(payload + FRAME_OVERHEAD, 0);
    for (std::size_t at = 0; at <= payload; at += FRAME_HEADER_SIZE) {
        const auto length = static_cast<std::uint32_t>(payload - at);
        const std::uint8_t header[] = {0x5A, 0x56, 1, 3, 0, 0, 1, 0xE0, static_cast<std::uint8_t>(length),
                                       static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length >> 16), 0};
        std::copy(std::begin(header), std::end(header), block.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return block;
}

// The bytes of an event frame claiming `length` payload bytes, cut short after `keep` bytes:
// what a reset of the interface in mid-frame leaves on the link.
// Only the part sent is built (keep is at most the header and the payload).
inline std::vector<std::uint8_t> cut_short(std::uint32_t length, std::size_t keep, std::uint8_t channel = 1) {
    std::vector<std::uint8_t> frame{0x5A, 0x56, FRAME_VERSION, static_cast<std::uint8_t>(FrameType::Event), 0, 0,
                                    channel, 0xE0};
    put_u32(frame, length);
    frame.resize(std::max(keep, FRAME_HEADER_SIZE), 0x11);
    frame.resize(keep);
    return frame;
}

// `pairs` times a head cut short (claiming 4128 bytes, 360 of them sent) and one valid receive
// event behind it: each head is given up only after the frame behind it was held.
inline std::vector<std::uint8_t> cut_head_chain(std::size_t pairs, std::uint8_t channel = 1) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto head = cut_short(4128, 360, channel);
        const std::uint8_t data[] = {0x00, 0x00, 0x07, 0xE8, static_cast<std::uint8_t>(i), 2, 3, 4};
        const auto frame = *encode_frame(FrameType::Event, 0, channel, 0xE0, data);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// `heads` 16-byte stubs of frames claiming the largest payload, then a CRC bomb of
// `bomb_payload` bytes and one valid frame: every stub that is given up starts the search
// behind the next one over the same bomb.
inline std::vector<std::uint8_t> heads_before_a_bomb(std::size_t heads, std::uint32_t bomb_payload,
                                                      std::uint8_t channel = 1) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < heads; ++i) {
        const auto head = cut_short(MAX_PAYLOAD, 16, channel);
        out.insert(out.end(), head.begin(), head.end());
    }
    const auto bomb = crc_bomb(bomb_payload);
    out.insert(out.end(), bomb.begin(), bomb.end());
    const std::uint8_t data[] = {0x00, 0x00, 0x07, 0xE8, 9, 9};
    const auto frame = *encode_frame(FrameType::Event, 0, channel, 0xE0, data);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

}  // namespace zorvik::test
