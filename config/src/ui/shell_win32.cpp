// The Windows window shell: a Win32 window with a WGL OpenGL context, ImGui's Win32 backend and
// its OpenGL3 renderer backend, or the OpenGL2 one where the context is older than OpenGL 3.0
// (ImGui 1.86 has no Win32 + OpenGL example; this follows the later one).

#include <windows.h>
#include <shobjidl.h>
#include <GL/gl.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "embedded.hpp"
#include "frame_cycle.hpp"
#include "gl_texture.hpp"
#include "imgui.h"
#include "imgui_impl_win32.h"
#include "renderer.hpp"
#include "settings.hpp"
#include "shell.hpp"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND, UINT, WPARAM, LPARAM);

namespace zorvik::config::ui {

namespace {

constexpr wchar_t WINDOW_CLASS[] = L"ZorvikVantrelConfiguration";
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPEDWINDOW;

std::wstring widen(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
    if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    return out;
}

std::string os_failure(const std::string& what) {
    return what + " (os error " + std::to_string(GetLastError()) + ")";
}

// The per-monitor DPI calls of Windows 10 1607, looked up in user32 (loaded with every GUI
// program) at run time: an older Windows, or a Wine without them, gets the system DPI.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

template <typename F>
F user32_function(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

constexpr UINT BASE_DPI = 96;

UINT dpi_of(HWND window) {
    static const auto get_dpi = user32_function<GetDpiForWindowFn>("GetDpiForWindow");
    if (get_dpi != nullptr) {
        if (const UINT dpi = get_dpi(window); dpi != 0) return dpi;
    }
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : BASE_DPI;
}

float scale_of(UINT dpi) { return static_cast<float>(dpi) / BASE_DPI; }

// The outer size of a window whose inner (client) size is width x height pixels at a DPI.
SIZE outer_size(int width, int height, UINT dpi) {
    static const auto adjust = user32_function<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
    RECT rect{0, 0, width, height};
    if (adjust != nullptr) {
        adjust(&rect, WINDOW_STYLE, FALSE, 0, dpi);
    } else {
        AdjustWindowRectEx(&rect, WINDOW_STYLE, FALSE, 0);
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// The window's DPI as its messages last told it; a change waits for the frame loop, which
// makes the fonts and looks anew.
UINT WINDOW_DPI = BASE_DPI;
bool DPI_CHANGED = false;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (ImGui_ImplWin32_WndProcHandler(window, message, wparam, lparam)) return 1;
    switch (message) {
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: Windows suggests the rectangle that keeps
            // the window's logical size there.
            WINDOW_DPI = LOWORD(wparam);
            DPI_CHANGED = true;
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_GETMINMAXINFO: {
            const float scale = scale_of(WINDOW_DPI);
            const SIZE minimum = outer_size(to_pixels(MIN_WIDTH, scale), to_pixels(MIN_HEIGHT, scale), WINDOW_DPI);
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = minimum.cx;
            info->ptMinTrackSize.y = minimum.cy;
            return 0;
        }
        case WM_SYSCOMMAND:
            if ((wparam & 0xfff0) == SC_KEYMENU) return 0;  // no menu on Alt
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window icon from the embedded PNG: a 32-bit top-down DIB with its alpha as the mask.
HICON make_icon(const DecodedImage& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    header.bV5Height = -static_cast<LONG>(image.height);
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                      &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (colour == nullptr) return nullptr;
    auto* out = static_cast<unsigned char*>(bits);
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {  // RGBA to BGRA
        out[i] = image.rgba[i + 2];
        out[i + 1] = image.rgba[i + 1];
        out[i + 2] = image.rgba[i];
        out[i + 3] = image.rgba[i + 3];
    }
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

// Owns what the run set up, torn down in reverse order on every way out.
struct Win32Run {
    HINSTANCE instance = nullptr;
    bool window_class = false;
    HWND window = nullptr;
    HDC dc = nullptr;
    HGLRC gl = nullptr;
    HICON icon = nullptr;
    bool imgui = false;
    bool win32_backend = false;
    Renderer renderer;
    std::optional<std::filesystem::path> state_file;

    ~Win32Run() {
        renderer.stop();
        if (win32_backend) ImGui_ImplWin32_Shutdown();
        // The toolkit's state a last time, as the window closes.
        if (imgui) {
            save_state(state_file, true);
            ImGui::DestroyContext();
        }
        if (gl != nullptr) {
            wglMakeCurrent(nullptr, nullptr);
            wglDeleteContext(gl);
        }
        if (dc != nullptr) ReleaseDC(window, dc);
        if (window != nullptr && IsWindow(window)) DestroyWindow(window);
        if (icon != nullptr) DestroyIcon(icon);
        if (window_class) UnregisterClassW(WINDOW_CLASS, instance);
    }
};

// The window's normal rectangle (also while it is maximised or snapped), its inner size in
// logical pixels and its outer corner on the screen.
WindowGeometry geometry_of(HWND window) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    GetWindowPlacement(window, &placement);
    RECT normal = placement.rcNormalPosition;
    // The placement is in work-area coordinates of its monitor; the screen's differ from them
    // by a task bar at the top or the left.
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromRect(&normal, MONITOR_DEFAULTTONEAREST), &monitor)) {
        OffsetRect(&normal, monitor.rcWork.left - monitor.rcMonitor.left, monitor.rcWork.top - monitor.rcMonitor.top);
    }
    const UINT dpi = dpi_of(window);
    const SIZE frame = outer_size(0, 0, dpi);
    const float scale = scale_of(dpi);
    WindowGeometry geometry;
    geometry.width = to_logical(normal.right - normal.left - frame.cx, scale);
    geometry.height = to_logical(normal.bottom - normal.top - frame.cy, scale);
    geometry.x = normal.left;
    geometry.y = normal.top;
    return geometry;
}

BOOL CALLBACK add_work_area(HMONITOR monitor, HDC, LPRECT, LPARAM areas) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        const RECT& r = info.rcWork;
        reinterpret_cast<std::vector<ScreenRect>*>(areas)->push_back({r.left, r.top, r.right - r.left, r.bottom - r.top});
    }
    return TRUE;
}

std::vector<ScreenRect> work_areas() {
    std::vector<ScreenRect> areas;
    EnumDisplayMonitors(nullptr, nullptr, add_work_area, reinterpret_cast<LPARAM>(&areas));
    return areas;
}

// The inner size of the remembered logical size at the window's DPI, keeping its corner.
void size_for_dpi(HWND window, const WindowGeometry& logical, UINT dpi) {
    const float scale = scale_of(dpi);
    const SIZE outer = outer_size(to_pixels(logical.width, scale), to_pixels(logical.height, scale), dpi);
    SetWindowPos(window, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
}

}  // namespace

void report_start_failure(std::string_view reason) {
    std::fputs(fmt::format("Error: {}\n", reason).c_str(), stderr);
    std::fflush(stderr);
    const std::string text = fmt::format(
        "The configuration window could not open: {}.\n\n"
        "It draws with OpenGL (version 1.1 or later), which the PC's display driver provides; "
        "installing or updating the graphics driver may help.",
        reason);
    // Destroying the window that did not start posted WM_QUIT, which would end the box's
    // message loop before it is seen.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    MessageBoxW(nullptr, widen(text.c_str()).c_str(), widen(APPLICATION_NAME).c_str(), MB_OK | MB_ICONERROR);
}

std::expected<void, std::string> run_window() {
    // These outlive the run: its end saves the state file from them.
    Toolkit toolkit;
    ShellMemory memory;
    memory.toolkit = &toolkit;
    const std::optional<std::filesystem::path> state_file = state_file_path();
    Win32Run run;
    run.instance = GetModuleHandleW(nullptr);

    // The application id groups the window's task bar button under it.
    SetCurrentProcessExplicitAppUserModelID(widen(APPLICATION_ID).c_str());

    // The ImGui context comes first: its state file gives the window's size.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    run.imgui = true;
    run.state_file = state_file;
    register_state_entry(memory);
    ImGuiIO& io = ImGui::GetIO();
    // Read and written by our wide-character calls, not by ImGui's fopen.
    io.IniFilename = nullptr;
    load_state(state_file);
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_OWNDC;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = run.instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hIcon = LoadIconW(run.instance, MAKEINTRESOURCEW(1));  // the file icon
    window_class.lpszClassName = WINDOW_CLASS;
    if (RegisterClassExW(&window_class) == 0) return std::unexpected(os_failure("the window class could not be registered"));
    run.window_class = true;

    // Created at the logical size, then sized for the DPI of the monitor it landed on.
    const WindowGeometry remembered = memory.window;
    const SIZE outer = outer_size(remembered.width, remembered.height, BASE_DPI);
    const bool placed = remembered.x && remembered.y &&
                        top_is_visible(*remembered.x, *remembered.y, outer.cx, work_areas());
    run.window = CreateWindowExW(0, WINDOW_CLASS, widen(APPLICATION_NAME).c_str(), WINDOW_STYLE,
                                 placed ? *memory.window.x : CW_USEDEFAULT,
                                 placed ? *memory.window.y : CW_USEDEFAULT, outer.cx, outer.cy,
                                 nullptr, nullptr, run.instance, nullptr);
    if (run.window == nullptr) return std::unexpected(os_failure("the window could not be created"));
    WINDOW_DPI = dpi_of(run.window);
    toolkit.scale = scale_of(WINDOW_DPI);
    if (WINDOW_DPI != BASE_DPI) size_for_dpi(run.window, remembered, WINDOW_DPI);
    if (auto image = load_png_rgba(WINDOW_ICON_PNG)) {
        run.icon = make_icon(*image);
        if (run.icon != nullptr) {
            SendMessageW(run.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(run.icon));
            SendMessageW(run.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(run.icon));
        }
    }

    // The OpenGL context: a double-buffered RGBA pixel format.
    run.dc = GetDC(run.window);
    PIXELFORMATDESCRIPTOR format{};
    format.nSize = sizeof format;
    format.nVersion = 1;
    format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    format.iPixelType = PFD_TYPE_RGBA;
    format.cColorBits = 32;
    const int chosen = ChoosePixelFormat(run.dc, &format);
    if (chosen == 0 || !SetPixelFormat(run.dc, chosen, &format)) {
        return std::unexpected(os_failure("no OpenGL pixel format for the window"));
    }
    run.gl = wglCreateContext(run.dc);
    if (run.gl == nullptr || !wglMakeCurrent(run.dc, run.gl)) {
        return std::unexpected(os_failure("the OpenGL context could not be created"));
    }

    run.win32_backend = ImGui_ImplWin32_Init(run.window);
    if (!run.win32_backend) return std::unexpected(std::string("the window backend could not start"));
    // WGL gives the newest context the driver has: OpenGL 3 where it can, else OpenGL 2,
    // which also runs on the OpenGL 1.1 of Windows' own software renderer.
    const std::string gl_context = current_gl_context();
    if (!run.renderer.start(RendererKind::OpenGL3) && !run.renderer.start(RendererKind::OpenGL2)) {
        return std::unexpected(fmt::format("no OpenGL renderer could start on OpenGL {}", gl_context));
    }

    std::unique_ptr<AppState> state = create_app_state(toolkit, upload_rgba_texture);
    if (run.renderer.kind() == RendererKind::OpenGL2) {
        const std::string note = fallback_note(gl_context);
        std::fputs(fmt::format("{}\n", note).c_str(), stderr);
        std::fflush(stderr);
        log_owned(*state, note);
    }
    ShowWindow(run.window, SW_SHOWDEFAULT);
    UpdateWindow(run.window);

    for (;;) {
        bool quit = false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) quit = true;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (quit) break;
        if (DPI_CHANGED) {
            DPI_CHANGED = false;
            if (scale_of(WINDOW_DPI) != toolkit.scale) {
                // New fonts, and the renderer's texture of them.
                rescale_toolkit(toolkit, scale_of(WINDOW_DPI));
                run.renderer.rebuild_fonts_texture();
            }
        }

        if (!IsIconic(run.window)) {
            run.renderer.new_frame();
            ImGui_ImplWin32_NewFrame();
            ImGui::NewFrame();
            draw_frame(*state, toolkit);
            ImGui::Render();
            RECT client{};
            GetClientRect(run.window, &client);
            glViewport(0, 0, client.right - client.left, client.bottom - client.top);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            run.renderer.render(ImGui::GetDrawData());
            SwapBuffers(run.dc);
            remember_geometry(memory, geometry_of(run.window));
            save_state(state_file);
        }

        // The next frame on input, and within the time the frame asked for in any case.
        const DWORD wait = toolkit.repaint_after_ms && !IsIconic(run.window)
                               ? static_cast<DWORD>(*toolkit.repaint_after_ms)
                               : INFINITE;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    }

    // Releasing the state drops an open link (its port or socket closes) and the logo.
    if (state->logo) release_texture(*state->logo);
    state.reset();
    return {};
}

}  // namespace zorvik::config::ui
