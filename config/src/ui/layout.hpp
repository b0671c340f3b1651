#pragma once

// The few layout pieces that the page needs and ImGui does not have: frames with a fill, a
// border and inner margins around contents of unknown height; horizontal rows whose items are
// centred vertically, with a right-to-left area at the row's end; vertical space.
//
// ImGui places each item at the cursor and then moves the cursor to the next line. A Row
// moves the cursor to each item's place before it is drawn, so the caller gives every item's
// size first (see the *_size helpers of widgets.hpp).

#include <vector>

#include "imgui.h"

namespace zorvik::config::ui {

struct Margins {
    float left = 0;
    float right = 0;
    float top = 0;
    float bottom = 0;
};

struct FrameStyle {
    ImU32 fill = 0;
    float border_width = 0;  // 0: no border
    ImU32 border = 0;
    Margins inner;
    float rounding = 0;
};

// The window's scale: device pixels per logical pixel (its monitor's DPI over 96). The sizes
// the page names are logical; px() turns one into the pixels ImGui lays out in, rounded to
// whole pixels so that edges stay sharp. Set by the frame before anything is drawn.
void set_ui_scale(float scale);
float ui_scale();
float px(float logical);
ImVec2 px(ImVec2 logical);

// The right edge of the area being laid out, in screen coordinates: the window's content
// edge, or the inside of the innermost open FrameScope of the current window.
float area_right();
// From the cursor to area_right().
float available_width();
// Vertical space before the next item, in addition to the item spacing; logical pixels.
void add_space(float logical);

// Narrows the area to end at `right` (screen coordinates) while the scope lives.
class AreaScope {
public:
    explicit AreaScope(float right);
    ~AreaScope();
    AreaScope(const AreaScope&) = delete;
    AreaScope& operator=(const AreaScope&) = delete;
};

// The labels under which a frame's start and, after the items drawn inside it, its rectangle
// are reported to ImGui's test engine.
inline constexpr const char* FRAME_START_LABEL = "##frame-start";
inline constexpr const char* FRAME_LABEL = "##frame";

// A frame that claims the full available width. The contents are drawn on a layer above, and
// the fill and border go behind them when the scope ends, once their height is known.
class FrameScope {
public:
    explicit FrameScope(const FrameStyle& style);
    ~FrameScope();
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

private:
    FrameStyle style_;
    ImVec2 start_;
    float width_;
    ImDrawListSplitter splitter_;
};

// One horizontal row of a known height. Items go left to right from the row's start; items
// of the right-to-left area go from the row's right edge leftwards, the first at the edge.
// When the row ends, the cursor moves below it as after one item of the row's height.
class Row {
public:
    explicit Row(float height);
    ~Row();
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

    // Puts the cursor where the next item of this size goes.
    void next(ImVec2 size);
    void next_right(ImVec2 size);
    float height() const { return height_; }

private:
    ImVec2 origin_;
    float height_;
    float left_x_;
    float right_x_;
    bool any_left_ = false;
    bool any_right_ = false;
};

}  // namespace zorvik::config::ui
