#include "image.hpp"

#include <climits>

#include "stb_image.h"

namespace zorvik::config::ui {

std::optional<DecodedImage> load_png_rgba(std::span<const unsigned char> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    // Asking for 4 channels converts grey, grey+alpha and RGB images to RGBA as well.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width,
                                            &height, &channels, 4);
    if (pixels == nullptr) return std::nullopt;
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t size = std::size_t{image.width} * image.height * 4;
    image.rgba.assign(pixels, pixels + size);
    stbi_image_free(pixels);
    return image;
}

}  // namespace zorvik::config::ui
