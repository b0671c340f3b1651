#pragma once

// Files compiled into the program at build time (embed.cmake): the window icon and header
// logo of config/assets, and the DejaVu fonts of Debian's fonts-dejavu-core.

#include <span>

namespace zorvik::config::ui {

extern const std::span<const unsigned char> WINDOW_ICON_PNG;  // 256 x 256 RGBA
extern const std::span<const unsigned char> HEADER_LOGO_PNG;  // 1352 x 166 RGBA
extern const std::span<const unsigned char> FONT_SANS;        // DejaVu Sans
extern const std::span<const unsigned char> FONT_SANS_BOLD;   // DejaVu Sans Bold
extern const std::span<const unsigned char> FONT_MONO;        // DejaVu Sans Mono

}  // namespace zorvik::config::ui
