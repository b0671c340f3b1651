// The Linux window shell: GLFW with an OpenGL 3.0 context and ImGui's GLFW and OpenGL3 backends,
// or, where no such context can be made, any context GLFW gets and the OpenGL2 backend.

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "embedded.hpp"
#include "frame_cycle.hpp"
#include "gl_texture.hpp"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "renderer.hpp"
#include "settings.hpp"
#include "shell.hpp"

namespace zorvik::config::ui {

namespace {

// GLFW reports its errors through a callback; the latest one words a failed start.
std::string LAST_GLFW_ERROR;

void on_glfw_error(int code, const char* description) {
    LAST_GLFW_ERROR = "GLFW error " + std::to_string(code) + ": " + (description ? description : "");
}

std::string glfw_failure(const std::string& what) {
    return LAST_GLFW_ERROR.empty() ? what : what + " (" + LAST_GLFW_ERROR + ")";
}

// Owns what the run set up, torn down in reverse order on every way out.
struct GlfwRun {
    GLFWwindow* window = nullptr;
    bool imgui = false;
    bool glfw_backend = false;
    Renderer renderer;
    std::optional<std::filesystem::path> state_file;

    ~GlfwRun() {
        renderer.stop();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        // The toolkit's state a last time, as the window closes.
        if (imgui) {
            save_state(state_file, true);
            ImGui::DestroyContext();
        }
        if (window != nullptr) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

void set_window_icon(GLFWwindow* window) {
    auto icon = load_png_rgba(WINDOW_ICON_PNG);
    if (!icon) return;  // GLFW's default icon then
    GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height), icon->rgba.data()};
    glfwSetWindowIcon(window, 1, &image);
}

// The size in logical pixels, the position as GLFW reports it (the inner area's corner).
WindowGeometry geometry_of(GLFWwindow* window, float scale) {
    WindowGeometry geometry;
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    geometry.width = to_logical(width, scale);
    geometry.height = to_logical(height, scale);
    int x = 0;
    int y = 0;
    glfwGetWindowPos(window, &x, &y);
    geometry.x = x;
    geometry.y = y;
    return geometry;
}

float content_scale(GLFWwindow* window) {
    float x = 1;
    float y = 1;
    glfwGetWindowContentScale(window, &x, &y);
    return x > 0 ? x : 1;
}

std::vector<ScreenRect> work_areas() {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<ScreenRect> areas;
    for (int i = 0; i < count; ++i) {
        ScreenRect area;
        glfwGetMonitorWorkarea(monitors[i], &area.x, &area.y, &area.width, &area.height);
        areas.push_back(area);
    }
    return areas;
}

// The window's size limits and its size for a scale, keeping its logical size.
void apply_scale(GLFWwindow* window, const WindowGeometry& logical, float scale) {
    glfwSetWindowSizeLimits(window, to_pixels(MIN_WIDTH, scale), to_pixels(MIN_HEIGHT, scale),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwSetWindowSize(window, to_pixels(logical.width, scale), to_pixels(logical.height, scale));
}

// Set by GLFW's callback when the window lands on a monitor of another scale.
bool SCALE_CHANGED = false;

void on_content_scale(GLFWwindow*, float, float) { SCALE_CHANGED = true; }

// A hidden window of `kind`'s context with that renderer started on it, or why not. OpenGL 3
// asks for a 3.0 context; OpenGL 2 for any (GLFW's default, 1.0 and up).
std::expected<GLFWwindow*, std::string> open_window(RendererKind kind, const WindowGeometry& size,
                                                    Renderer& renderer) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, kind == RendererKind::OpenGL3 ? 3 : 1);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    LAST_GLFW_ERROR.clear();
    GLFWwindow* window = glfwCreateWindow(size.width, size.height, APPLICATION_NAME, nullptr, nullptr);
    if (window == nullptr) return std::unexpected(glfw_failure("the window could not be created"));
    glfwMakeContextCurrent(window);
    if (renderer.start(kind)) return window;
    const std::string context = current_gl_context();
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window);
    return std::unexpected(fmt::format("the renderer could not start on OpenGL {}", context));
}

}  // namespace

void report_start_failure(std::string_view reason) {
    std::fputs(fmt::format("Error: {}\n", reason).c_str(), stderr);
}

std::expected<void, std::string> run_window() {
    // These outlive the run: its end saves the state file from them.
    Toolkit toolkit;
    ShellMemory memory;
    memory.toolkit = &toolkit;
    const std::optional<std::filesystem::path> state_file = state_file_path();

    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return std::unexpected(glfw_failure("the window system could not start"));
    GlfwRun run;

    // The ImGui context comes first: its state file gives the window's size. The file is
    // read and written here, not by ImGui.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    run.imgui = true;
    run.state_file = state_file;
    register_state_entry(memory);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    load_state(state_file);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    // Hidden until it has its place and its size for the monitor's scale.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // The application id: the X11 class (and instance) name. GLFW 3.3 has no hint for a
    // Wayland app id; Debian's libglfw3 is its X11 build, which runs through XWayland there
    // and keeps this class.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, APPLICATION_ID);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, APPLICATION_ID);
    const WindowGeometry remembered = memory.window;
    std::string gl3_failure;
    if (auto window = open_window(RendererKind::OpenGL3, remembered, run.renderer)) {
        run.window = *window;
    } else {
        gl3_failure = window.error();
        auto fallback = open_window(RendererKind::OpenGL2, remembered, run.renderer);
        if (!fallback) {
            return std::unexpected(fmt::format("no OpenGL renderer could start (OpenGL 3: {}; OpenGL 2: {})",
                                               gl3_failure, fallback.error()));
        }
        run.window = *fallback;
    }
    if (remembered.x && remembered.y) {
        const std::vector<ScreenRect> areas = work_areas();
        if (top_is_visible(*remembered.x, *remembered.y, remembered.width, areas)) {
            glfwSetWindowPos(run.window, *remembered.x, *remembered.y);
        }
    }
    toolkit.scale = content_scale(run.window);
    apply_scale(run.window, remembered, toolkit.scale);
    glfwSetWindowContentScaleCallback(run.window, on_content_scale);
    set_window_icon(run.window);
    glfwSwapInterval(1);

    run.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(run.window, true);
    if (!run.glfw_backend) return std::unexpected(std::string("the window backend could not start"));

    std::unique_ptr<AppState> state = create_app_state(toolkit, upload_rgba_texture);
    if (run.renderer.kind() == RendererKind::OpenGL2) {
        // In the window, and on standard error for whoever started the program from a shell.
        const std::string note = fallback_note(current_gl_context());
        std::fputs(fmt::format("{} ({})\n", note, gl3_failure).c_str(), stderr);
        log_owned(*state, note);
    }

    glfwShowWindow(run.window);

    while (!glfwWindowShouldClose(run.window)) {
        if (SCALE_CHANGED) {
            SCALE_CHANGED = false;
            const float scale = content_scale(run.window);
            if (scale != toolkit.scale) {
                const WindowGeometry logical = geometry_of(run.window, toolkit.scale);
                // New fonts, and the renderer's texture of them.
                rescale_toolkit(toolkit, scale);
                run.renderer.rebuild_fonts_texture();
                apply_scale(run.window, logical, scale);
            }
        }
        run.renderer.new_frame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        draw_frame(*state, toolkit);
        ImGui::Render();
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(run.window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        run.renderer.render(ImGui::GetDrawData());
        glfwSwapBuffers(run.window);
        // Only the normal state is kept: a maximised window comes back at its normal size.
        if (!glfwGetWindowAttrib(run.window, GLFW_ICONIFIED) && !glfwGetWindowAttrib(run.window, GLFW_MAXIMIZED)) {
            remember_geometry(memory, geometry_of(run.window, toolkit.scale));
        }
        save_state(state_file);

        // The next frame on input, and within the time the frame asked for in any case.
        if (toolkit.repaint_after_ms) {
            glfwWaitEventsTimeout(*toolkit.repaint_after_ms / 1000.0);
        } else {
            glfwWaitEvents();
        }
    }

    // Releasing the state drops an open link (its port or socket closes) and the logo.
    if (state->logo) release_texture(*state->logo);
    state.reset();
    return {};
}

}  // namespace zorvik::config::ui
