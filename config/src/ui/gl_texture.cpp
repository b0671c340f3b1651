#include "gl_texture.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>

#include <cstdio>

// OpenGL 1.2; Windows' own gl.h stops at 1.1.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace zorvik::config::ui {

namespace {

// Clamping at the edges is OpenGL 1.2's; the OpenGL 1.1 of Windows' own software renderer,
// where the OpenGL 2 renderer also draws, has only GL_CLAMP, the nearest to it there.
GLint edge_clamp() {
    int major = 0;
    int minor = 0;
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    const bool has_edge_clamp = version != nullptr && std::sscanf(version, "%d.%d", &major, &minor) == 2 &&
                                (major > 1 || minor >= 2);
    return has_edge_clamp ? GL_CLAMP_TO_EDGE : GL_CLAMP;
}

}  // namespace

std::optional<TextureHandle> upload_rgba_texture(const DecodedImage& image, std::string_view) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return std::nullopt;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, edge_clamp());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, edge_clamp());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(image.width),
                 static_cast<GLsizei>(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return TextureHandle{texture, image.width, image.height};
}

void release_texture(const TextureHandle& texture) {
    const auto id = static_cast<GLuint>(texture.id);
    glDeleteTextures(1, &id);
}

}  // namespace zorvik::config::ui
