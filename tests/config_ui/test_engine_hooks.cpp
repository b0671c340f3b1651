// ImGui's test-engine hooks, as ImGui 1.86 declares them in imgui_internal.h: ItemAdd for
// every item with an id (its rectangle; the item flags, disabled among them, are set just
// before), ItemInfo for its label (and, from our drawing, for plain texts with id 0), Log.

#include <cstdarg>

#include "imgui_internal.h"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {

std::vector<SeenItem>& recorded_items() {
    static std::vector<SeenItem> items;
    return items;
}

}  // namespace zorvik::config::ui::test

using zorvik::config::ui::test::recorded_items;
using zorvik::config::ui::test::SeenItem;

namespace {

SeenItem item_of(ImGuiContext* ctx, ImGuiID id, const ImRect& rect) {
    SeenItem item;
    item.id = id;
    item.min = rect.Min;
    item.max = rect.Max;
    item.disabled = (ctx->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
    item.window = ctx->CurrentWindow != nullptr ? ctx->CurrentWindow->Name : "";
    return item;
}

}  // namespace

void ImGuiTestEngineHook_ItemAdd(ImGuiContext* ctx, const ImRect& bb, ImGuiID id) {
    recorded_items().push_back(item_of(ctx, id, bb));
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* ctx, ImGuiID id, const char* label, ImGuiItemStatusFlags) {
    if (id == 0) {
        SeenItem item = item_of(ctx, 0, ctx->LastItemData.Rect);
        item.label = label != nullptr ? label : "";
        recorded_items().push_back(item);
        return;
    }
    for (auto it = recorded_items().rbegin(); it != recorded_items().rend(); ++it) {
        if (it->id == id) {
            it->label = label != nullptr ? label : "";
            return;
        }
    }
}

void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID id) {
    for (auto it = recorded_items().rbegin(); it != recorded_items().rend(); ++it) {
        if (it->id == id) return it->label.c_str();
    }
    return nullptr;
}
