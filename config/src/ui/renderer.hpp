#pragma once

// ImGui's renderer backends on the window's OpenGL context: the OpenGL 3 one where the PC
// offers OpenGL 3, else the OpenGL 2 one, which runs on any context from OpenGL 1.1 on (the
// Basic Display adapter of a Windows without a graphics driver, many remote-desktop sessions).

#include <optional>
#include <string>
#include <string_view>

struct ImDrawData;

namespace zorvik::config::ui {

enum class RendererKind { OpenGL3, OpenGL2 };

// "OpenGL 3", "OpenGL 2".
std::string_view renderer_name(RendererKind kind);

// The context current on this thread, as its GL_VERSION and GL_RENDERER texts say it
// ("2.1 Mesa 22.3.6 (llvmpipe (LLVM 15.0.6, 256 bits))", "1.1.0 (GDI Generic)").
std::string current_gl_context();

// The activity line of a run that fell back to the OpenGL 2 renderer, with the context that
// made it (current_gl_context): the user learns why the window may look or behave unlike on
// other PCs. A run on OpenGL 3 adds no line.
std::string fallback_note(std::string_view gl_context);

// The backend in force; the window shell stops it before the ImGui context goes, with the GL
// context still current.
class Renderer {
public:
    // Starts the backend of `kind` on the GL context current on this thread; false when that
    // context cannot carry it (OpenGL 3: a context older than 3.0).
    bool start(RendererKind kind);
    void stop();
    std::optional<RendererKind> kind() const { return kind_; }

    void new_frame();
    void render(ImDrawData* draw_data);
    // The font atlas changed (another monitor scale): its texture anew.
    void rebuild_fonts_texture();

private:
    std::optional<RendererKind> kind_;
};

}  // namespace zorvik::config::ui
