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

}  // namespace zorvik::test
