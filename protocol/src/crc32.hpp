#pragma once

#include <cstdint>
#include <span>

namespace zorvik {

// CRC-32 as IEEE 802.3 and zlib compute it (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace zorvik
