#include "crc32.hpp"

namespace zorvik {

// Bit by bit on purpose: no table to build or keep, and fast enough for a 921600-baud link.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Written as a select so the compiler emits a conditional move: the shift and the
            // xor run in parallel and each step waits only on the low bit.
            const std::uint32_t shifted = crc >> 1;
            crc = (crc & 1u) ? (shifted ^ 0xEDB88320u) : shifted;
        }
    }
    return ~crc;
}

}  // namespace zorvik
