#pragma once

// PNG decoding for the embedded window icon and header logo.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik::config::ui {

// 8-bit RGBA pixels, row by row from the top, straight (not premultiplied) alpha.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Absent, silently, when the bytes do not decode.
std::optional<DecodedImage> load_png_rgba(std::span<const unsigned char> bytes);

}  // namespace zorvik::config::ui
