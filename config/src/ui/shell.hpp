#pragma once

// The window shell: one native window with its OpenGL 3 renderer around ImGui, built on the
// shape of ImGui's example_glfw_opengl3 (Linux) and of a Win32 + WGL window (Windows).

#include <expected>
#include <string>

namespace zorvik::config::ui {

// Opens the window (title and application name "ZORVIK VANTREL configuration", application id
// "zorvik-vantrel-configuration", 620 x 820 logical pixels on a first start, at least 540 x 600,
// each times the scale of the monitor it is on, the embedded icon), runs its frames until it
// is closed, and saves the toolkit's state. Fails, with the
// reason, when the window or the renderer cannot start.
std::expected<void, std::string> run_window();

}  // namespace zorvik::config::ui
