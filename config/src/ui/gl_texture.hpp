#pragma once

// Texture upload of the OpenGL renderer, shared by both window shells.

#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "image.hpp"

namespace zorvik::config::ui {

// A GL texture from RGBA pixels: linear filtering, clamped at the edges, no mipmaps. The name
// is ImGui's business only (GL textures have none). Needs the window's GL context current.
std::optional<TextureHandle> upload_rgba_texture(const DecodedImage& image, std::string_view name);
void release_texture(const TextureHandle& texture);

}  // namespace zorvik::config::ui
