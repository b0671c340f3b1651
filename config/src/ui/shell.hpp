#pragma once

// The window shell: one native window with its OpenGL renderer around ImGui, built on the
// shape of ImGui's example_glfw_opengl3 (Linux) and of a Win32 + WGL window (Windows).

#include <expected>
#include <string>
#include <string_view>

namespace zorvik::config::ui {

// Opens the window (title and application name "ZORVIK VANTREL configuration", application id
// "zorvik-vantrel-configuration", 620 x 820 logical pixels on a first start, at least 540 x 600,
// each times the scale of the monitor it is on, the embedded icon), runs its frames until it
// is closed, and saves the toolkit's state. The OpenGL 3 renderer draws where the PC offers
// OpenGL 3, else the OpenGL 2 one, which the activity list then names. Fails, with the
// reason, when the window or every renderer cannot start.
std::expected<void, std::string> run_window();

// Tells the user why the window did not open: the "Error: …" line on standard error, and on
// Windows, where a GUI program's standard error goes nowhere, also a message box that stays
// until the user closes it.
void report_start_failure(std::string_view reason);

}  // namespace zorvik::config::ui
