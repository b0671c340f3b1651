#include "layout.hpp"

#include <algorithm>
#include <cmath>

#ifdef IMGUI_ENABLE_TEST_ENGINE
#include "imgui_internal.h"
#endif

namespace zorvik::config::ui {

namespace {

// The inner right edges of the open frames, each with the draw list of its window (a popup
// or the confirmation window drawn meanwhile has its own edge).
struct Area {
    const ImDrawList* window;
    float right;
};
std::vector<Area>& areas() {
    static std::vector<Area> open;
    return open;
}

float SCALE = 1;

}  // namespace

void set_ui_scale(float scale) { SCALE = scale > 0 ? scale : 1; }

float ui_scale() { return SCALE; }

float px(float logical) { return SCALE == 1 ? logical : std::round(logical * SCALE); }

ImVec2 px(ImVec2 logical) { return {px(logical.x), px(logical.y)}; }

float area_right() {
    const ImDrawList* window = ImGui::GetWindowDrawList();
    for (auto it = areas().rbegin(); it != areas().rend(); ++it) {
        if (it->window == window) return it->right;
    }
    return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

float available_width() { return std::max(0.0f, area_right() - ImGui::GetCursorScreenPos().x); }

void add_space(float logical) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + px(logical)); }

AreaScope::AreaScope(float right) { areas().push_back({ImGui::GetWindowDrawList(), right}); }

AreaScope::~AreaScope() { areas().pop_back(); }

FrameScope::FrameScope(const FrameStyle& style)
    : style_(style), start_(ImGui::GetCursorScreenPos()), width_(available_width()) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    splitter_.Split(draw, 2);
    splitter_.SetCurrentChannel(draw, 1);
    areas().push_back({draw, start_.x + width_ - style_.inner.right});
    ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.inner.left, start_.y + style_.inner.top));
    ImGui::BeginGroup();
#ifdef IMGUI_ENABLE_TEST_ENGINE
    ImGuiContext& g = *GImGui;
    IMGUI_TEST_ENGINE_ITEM_INFO(0, FRAME_START_LABEL, ImGuiItemStatusFlags_None);
#endif
}

FrameScope::~FrameScope() {
    ImGui::EndGroup();
    const float contents_bottom = std::max(ImGui::GetItemRectMax().y, start_.y + style_.inner.top);
    const ImVec2 end(start_.x + width_, contents_bottom + style_.inner.bottom);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    splitter_.SetCurrentChannel(draw, 0);
    draw->AddRectFilled(start_, end, style_.fill, style_.rounding);
    if (style_.border_width > 0) {
        draw->AddRect(start_, end, style_.border, style_.rounding, 0, style_.border_width);
    }
    splitter_.Merge(draw);
    areas().pop_back();
    ImGui::SetCursorScreenPos(start_);
    ImGui::Dummy(ImVec2(width_, end.y - start_.y));
#ifdef IMGUI_ENABLE_TEST_ENGINE
    // A headless test sees which items each frame holds, and its rectangle.
    ImGuiContext& g = *GImGui;
    IMGUI_TEST_ENGINE_ITEM_INFO(0, FRAME_LABEL, ImGuiItemStatusFlags_None);
#endif
}

Row::Row(float height)
    : origin_(ImGui::GetCursorScreenPos()), height_(height), left_x_(origin_.x),
      right_x_(area_right()) {}

Row::~Row() {
    const float right = any_right_ ? area_right() : left_x_;
    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(ImVec2(std::max(0.0f, right - origin_.x), height_));
}

void Row::next(ImVec2 size) {
    const float x = left_x_ + (any_left_ ? ImGui::GetStyle().ItemSpacing.x : 0.0f);
    ImGui::SetCursorScreenPos(ImVec2(x, origin_.y + std::floor((height_ - size.y) * 0.5f)));
    left_x_ = x + size.x;
    any_left_ = true;
}

void Row::next_right(ImVec2 size) {
    const float x = right_x_ - (any_right_ ? ImGui::GetStyle().ItemSpacing.x : 0.0f) - size.x;
    ImGui::SetCursorScreenPos(ImVec2(x, origin_.y + std::floor((height_ - size.y) * 0.5f)));
    right_x_ = x;
    any_right_ = true;
}

}  // namespace zorvik::config::ui
