#include "crc32.hpp"

#include <array>

namespace zorvik {

// Bit by bit on purpose: no table to build or keep, and fast enough for a 921600-baud link.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t reg = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) reg = crc32_step(reg, byte);
    return ~reg;
}

namespace {

// The register holds a polynomial over GF(2) of degree below 32, reflected: bit 31 is the
// coefficient of x^0, bit 0 that of x^31. 0xEDB88320 is x^32 modulo the CRC polynomial.
constexpr std::uint32_t ONE = 0x80000000u;

constexpr std::uint32_t times_x(std::uint32_t a) { return (a & 1u) ? (a >> 1) ^ 0xEDB88320u : a >> 1; }

// a * b modulo the polynomial: the sum of b * x^k over the terms x^k of a. Without branches on
// the bits of a, which are as good as random.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (int k = 31; k >= 0; --k) {
        product ^= b & (0u - ((a >> k) & 1u));
        b = (b >> 1) ^ (0xEDB88320u & (0u - (b & 1u)));
    }
    return product;
}

// x^(8n) for n = lo (0..255) and for n = 256 * hi (hi 0..256): two lookups and one
// multiplication give x^(8n) for every n up to 65,791.
struct Powers {
    std::array<std::uint32_t, 256> lo{};
    std::array<std::uint32_t, 257> hi{};
};

constexpr Powers make_powers() {
    Powers p;
    std::uint32_t v = ONE;
    for (std::size_t i = 0; i < p.lo.size(); ++i) {
        p.lo[i] = v;
        for (int bit = 0; bit < 8; ++bit) v = times_x(v);
    }
    const std::uint32_t step = v;  // x^(8 * 256)
    v = ONE;
    for (std::size_t i = 0; i < p.hi.size(); ++i) {
        p.hi[i] = v;
        v = multiply(v, step);
    }
    return p;
}

constexpr Powers POWERS = make_powers();

}  // namespace

std::uint32_t crc32_shift(std::uint32_t reg, std::uint64_t n) {
    constexpr std::uint64_t TABLED = 256 * 256 + 255;
    if (n <= TABLED) {
        const std::uint32_t power = n >> 8 == 0 ? POWERS.lo[n] : multiply(POWERS.hi[n >> 8], POWERS.lo[n & 0xFF]);
        return multiply(reg, power);
    }
    // Longer runs: square and multiply over the bits of n, starting from x^(8 * 65536).
    std::uint32_t power = POWERS.hi[256];
    std::uint64_t rest = n >> 16;
    reg = crc32_shift(reg, n & 0xFFFF);
    while (rest != 0) {
        if (rest & 1u) reg = multiply(reg, power);
        power = multiply(power, power);
        rest >>= 1;
    }
    return reg;
}

std::uint32_t Crc32Shifter::shift(std::uint32_t reg, std::uint64_t n) {
    if (n != n_) {
        std::uint32_t term = crc32_shift(ONE, n);
        for (std::uint32_t& t : terms_) {
            t = term;
            term = times_x(term);
        }
        n_ = n;
    }
    std::uint32_t out = 0;
    for (int k = 0; k < 32; ++k) out ^= terms_[static_cast<std::size_t>(k)] & (0u - ((reg >> (31 - k)) & 1u));
    return out;
}

}  // namespace zorvik
