#include "renderer.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#include <GL/gl.h>
#include <fmt/format.h>

#include "imgui.h"
#include "imgui_impl_opengl2.h"
#include "imgui_impl_opengl3.h"

namespace zorvik::config::ui {

std::string_view renderer_name(RendererKind kind) {
    return kind == RendererKind::OpenGL3 ? "OpenGL 3" : "OpenGL 2";
}

namespace {

std::string_view gl_text(GLenum name) {
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    return text != nullptr && *text != '\0' ? std::string_view(text) : std::string_view("unknown");
}

}  // namespace

std::string current_gl_context() { return fmt::format("{} ({})", gl_text(GL_VERSION), gl_text(GL_RENDERER)); }

std::string fallback_note(std::string_view gl_context) {
    return fmt::format("renderer: drawing with OpenGL 2, since OpenGL 3 could not start on this PC's OpenGL {}",
                       gl_context);
}

bool Renderer::start(RendererKind kind) {
    stop();
    // GLSL 1.30 is OpenGL 3.0's; the OpenGL 2 backend uses the fixed pipeline and no shader.
    const bool started = kind == RendererKind::OpenGL3 ? ImGui_ImplOpenGL3_Init("#version 130") : ImGui_ImplOpenGL2_Init();
    if (started) kind_ = kind;
    return started;
}

void Renderer::stop() {
    if (!kind_) return;
    if (*kind_ == RendererKind::OpenGL3) {
        ImGui_ImplOpenGL3_Shutdown();
    } else {
        ImGui_ImplOpenGL2_Shutdown();
    }
    kind_.reset();
}

void Renderer::new_frame() {
    if (kind_ == RendererKind::OpenGL3) {
        ImGui_ImplOpenGL3_NewFrame();
    } else if (kind_) {
        ImGui_ImplOpenGL2_NewFrame();
    }
}

void Renderer::render(ImDrawData* draw_data) {
    if (kind_ == RendererKind::OpenGL3) {
        ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    } else if (kind_) {
        ImGui_ImplOpenGL2_RenderDrawData(draw_data);
    }
}

void Renderer::rebuild_fonts_texture() {
    if (kind_ == RendererKind::OpenGL3) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    } else if (kind_) {
        ImGui_ImplOpenGL2_DestroyFontsTexture();
        ImGui_ImplOpenGL2_CreateFontsTexture();
    }
}

}  // namespace zorvik::config::ui
