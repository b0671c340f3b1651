// The Linux window shell: GLFW with an OpenGL 3.0 context, ImGui's GLFW and OpenGL3 backends.

#include <GLFW/glfw3.h>

#include <memory>
#include <string>

#include "app.hpp"
#include "embedded.hpp"
#include "frame_cycle.hpp"
#include "gl_texture.hpp"
#include "imgui.h"
#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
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
    bool gl_backend = false;

    ~GlfwRun() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        // Destroying the context saves the toolkit's state a last time.
        if (imgui) ImGui::DestroyContext();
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

WindowGeometry geometry_of(GLFWwindow* window) {
    WindowGeometry geometry;
    glfwGetWindowSize(window, &geometry.width, &geometry.height);
    int x = 0;
    int y = 0;
    glfwGetWindowPos(window, &x, &y);
    geometry.x = x;
    geometry.y = y;
    return geometry;
}

}  // namespace

std::expected<void, std::string> run_window() {
    // These outlive the run: its end saves the state file from them.
    Toolkit toolkit;
    ShellMemory memory;
    memory.toolkit = &toolkit;
    const std::optional<std::string> state_file = state_file_path();

    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return std::unexpected(glfw_failure("the window system could not start"));
    GlfwRun run;

    // The ImGui context comes first: its state file gives the window's size.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    run.imgui = true;
    register_state_entry(memory);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = state_file ? state_file->c_str() : nullptr;
    if (state_file) ImGui::LoadIniSettingsFromDisk(state_file->c_str());
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // The application id: the X11 class (and instance) name. GLFW 3.3 has no hint for a
    // Wayland app id; Debian's libglfw3 is its X11 build, which runs through XWayland there
    // and keeps this class.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, APPLICATION_ID);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, APPLICATION_ID);
    run.window = glfwCreateWindow(memory.window.width, memory.window.height, APPLICATION_NAME,
                                  nullptr, nullptr);
    if (run.window == nullptr) return std::unexpected(glfw_failure("the window could not be created"));
    glfwSetWindowSizeLimits(run.window, MIN_WIDTH, MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (memory.window.x && memory.window.y) glfwSetWindowPos(run.window, *memory.window.x, *memory.window.y);
    set_window_icon(run.window);
    glfwMakeContextCurrent(run.window);
    glfwSwapInterval(1);

    run.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(run.window, true);
    if (!run.glfw_backend) return std::unexpected(std::string("the window backend could not start"));
    run.gl_backend = ImGui_ImplOpenGL3_Init("#version 130");
    if (!run.gl_backend) return std::unexpected(std::string("the OpenGL 3 renderer could not start"));

    std::unique_ptr<AppState> state = create_app_state(toolkit, upload_rgba_texture);

    while (!glfwWindowShouldClose(run.window)) {
        ImGui_ImplOpenGL3_NewFrame();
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
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(run.window);
        if (!glfwGetWindowAttrib(run.window, GLFW_ICONIFIED)) remember_geometry(memory, geometry_of(run.window));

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
