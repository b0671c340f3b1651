#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvik {

// CRC-32 as IEEE 802.3 and zlib compute it (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The CRC register after one more byte, bit by bit (no final xor): crc32 is ~ of the register
// after every byte, starting from 0xFFFFFFFF.
inline std::uint32_t crc32_step(std::uint32_t reg, std::uint8_t byte) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        // Written as a select so the compiler emits a conditional move: the shift and the xor
        // run in parallel and each step waits only on the low bit.
        const std::uint32_t shifted = reg >> 1;
        reg = (reg & 1u) ? (shifted ^ 0xEDB88320u) : shifted;
    }
    return reg;
}

// The register `reg` advanced over `n` zero bytes: reg * x^(8n) modulo the polynomial. Constant
// work for n up to 65,791 (any frame); above that, a few more multiplications per bit of n.
std::uint32_t crc32_shift(std::uint32_t reg, std::uint64_t n);

// crc32 of A followed by B, from crc32(A), crc32(B) and the length of B.
inline std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    return crc_b ^ crc32_shift(crc_a, len_b);
}

// crc32 of the n bytes between two points of a stream, from the registers a run started with 0
// had at those points (`reg_begin` before the first byte, `reg_end` after the last).
inline std::uint32_t crc32_between(std::uint32_t reg_begin, std::uint32_t reg_end, std::uint64_t n) {
    return ~(reg_end ^ crc32_shift(reg_begin ^ 0xFFFFFFFFu, n));
}

// crc32_shift for one n at a time, quick when n repeats (a stream of frames of one length): the
// 32 multiples of x^(8n) are kept, so a shift is 32 independent masked xors.
class Crc32Shifter {
public:
    std::uint32_t shift(std::uint32_t reg, std::uint64_t n);
    std::uint32_t between(std::uint32_t reg_begin, std::uint32_t reg_end, std::uint64_t n) {
        return ~(reg_end ^ shift(reg_begin ^ 0xFFFFFFFFu, n));
    }

private:
    std::uint64_t n_ = UINT64_MAX;
    std::array<std::uint32_t, 32> terms_{};  // terms_[k]: x^(8n) * x^k
};

}  // namespace zorvik
