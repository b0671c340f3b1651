#pragma once

// ImGui without a window: a context with a display size and built fonts, no backend. ImGui is
// compiled with its test-engine hooks (IMGUI_ENABLE_TEST_ENGINE) and test_engine_hooks.cpp
// records what each frame drew: every item's label, rectangle, window and disabled state. A
// click is fed as mouse input over two frames (pressed, then released over the item).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "imgui.h"
#include "ui/settings.hpp"
#include "ui/toolkit.hpp"

namespace zorvik::config::ui::test {

struct SeenItem {
    ImGuiID id = 0;           // 0 for the plain texts that the drawing reports
    std::string label;        // as given to ImGui, "##" part included
    ImVec2 min;
    ImVec2 max;
    bool disabled = false;
    std::string window;       // the ImGui window it was drawn in

    // The label as shown: up to a "##".
    std::string shown() const { return label.substr(0, label.find("##")); }
    ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
};

// What the hooks saw in the last frame, in drawing order.
const std::vector<SeenItem>& seen_items();

// One vertex of the last frame's draw data; `glyph` when it samples a font glyph (text)
// rather than the atlas's white pixel (filled shapes).
struct SeenVertex {
    ImVec2 pos;
    ImVec2 uv;  // where in the font atlas it samples
    ImU32 colour = 0;
    bool glyph = false;
};

class HeadlessUi {
public:
    // A context of the program's first-start size, with both looks and the fonts of the
    // program; the system's theme answers `system_theme`.
    explicit HeadlessUi(std::optional<Theme> system_theme = std::nullopt);
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    Toolkit toolkit;
    std::string clipboard;  // what "Copy" put on the clipboard

    // The looks and fonts made for a window scale, as the shell makes them, and a display of
    // the logical size times the scale.
    void set_scale(float scale, ImVec2 logical_display = ImVec2(FIRST_WIDTH, FIRST_HEIGHT));

    // One frame around `body`.
    void frame(const std::function<void()>& body);
    // One frame of the program's window.
    void page_frame(AppState& state);
    // One frame with `body` inside a plain window that fills the display, drawn with the
    // style in force; `ui` is the handle the body gets.
    void window_frame(const std::function<void(const Ui& ui)>& body);

    // The first item of the last frame whose shown label (or whole label, "##" part
    // included) is `label`, or null.
    const SeenItem* find(std::string_view label) const;
    // All items of the last frame with that shown label.
    std::vector<SeenItem> find_all(std::string_view label) const;
    bool has(std::string_view label) const { return find(label) != nullptr; }

    // The distinct colours of the last frame's text (glyphs) inside the rectangle, or of its
    // filled shapes there, as ImGui handed them to the renderer (alpha included; the invisible
    // edges of anti-aliased fringes left out).
    std::vector<ImU32> text_colours(ImVec2 min, ImVec2 max) const;
    std::vector<ImU32> text_colours(const SeenItem& item) const { return text_colours(item.min, item.max); }
    std::vector<ImU32> shape_colours(ImVec2 min, ImVec2 max) const;
    // Every vertex of the last frame.
    const std::vector<SeenVertex>& vertices() const { return vertices_; }

    // Clicks the item that the last frame showed with this label: two frames of `one_frame`
    // (which draws one whole frame, as page_frame or window_frame do), the mouse pressed over
    // the item in the first and released in the second. Fails the test when no such item was
    // drawn.
    void click(std::string_view label, const std::function<void()>& one_frame);

private:
    std::vector<ImU32> colours_in(ImVec2 min, ImVec2 max, bool glyph) const;

    ImGuiContext* context_ = nullptr;
    std::vector<SeenVertex> vertices_;
};

// The TextureHandle that the fake renderer gives the logo.
inline constexpr std::uintptr_t FAKE_LOGO_TEXTURE = 42;

// An AppState built as the program builds it (create_app_state) with a fake renderer and a
// USB discovery that gives `ports`; connects cannot reach a real port or socket.
std::unique_ptr<AppState> headless_app_state(HeadlessUi& ui, std::vector<UsbCandidate> ports = {},
                                             bool logo_uploads = true);

}  // namespace zorvik::config::ui::test
