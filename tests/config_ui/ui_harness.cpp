#include "ui_harness.hpp"

#include <algorithm>

#include "imgui_internal.h"
#include "ui/app.hpp"
#include "ui/frame_cycle.hpp"
#include "ui/layout.hpp"
#include "ui/settings.hpp"

namespace zorvik::config::ui::test {

std::vector<SeenItem>& recorded_items();

namespace {

std::vector<SeenItem> LAST_FRAME;

void set_clipboard(void* user_data, const char* text) {
    *static_cast<std::string*>(user_data) = text != nullptr ? text : "";
}

const char* get_clipboard(void* user_data) { return static_cast<std::string*>(user_data)->c_str(); }

}  // namespace

const std::vector<SeenItem>& seen_items() { return LAST_FRAME; }

HeadlessUi::HeadlessUi(std::optional<Theme> system_theme) {
    context_ = ImGui::CreateContext();
    context_->TestEngineHookItems = true;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(FIRST_WIDTH, FIRST_HEIGHT);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    io.ClipboardUserData = &clipboard;
    io.SetClipboardTextFn = set_clipboard;
    io.GetClipboardTextFn = get_clipboard;
    toolkit.system_theme = [system_theme] { return system_theme; };
    toolkit.looks = make_looks();
    toolkit.fonts = add_fonts(*io.Fonts);
    io.Fonts->Build();
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(context_); }

void HeadlessUi::frame(const std::function<void()>& body) {
    recorded_items().clear();
    ImGui::NewFrame();
    body();
    ImGui::Render();
    LAST_FRAME = recorded_items();

    vertices_.clear();
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            vertices_.push_back({v.pos, v.uv, v.col, v.uv.x != white.x || v.uv.y != white.y});
        }
    }
}

std::vector<ImU32> HeadlessUi::colours_in(ImVec2 min, ImVec2 max, bool glyph) const {
    // A glyph's quad may reach a pixel beyond the text's line box.
    constexpr float SLACK = 1;
    std::vector<ImU32> out;
    for (const SeenVertex& v : vertices_) {
        // Fully transparent: the outer edge of an anti-aliased fringe.
        if ((v.colour & IM_COL32_A_MASK) == 0) continue;
        if (v.glyph != glyph || v.pos.x < min.x - SLACK || v.pos.x > max.x + SLACK ||
            v.pos.y < min.y - SLACK || v.pos.y > max.y + SLACK) {
            continue;
        }
        if (std::find(out.begin(), out.end(), v.colour) == out.end()) out.push_back(v.colour);
    }
    return out;
}

std::vector<ImU32> HeadlessUi::text_colours(ImVec2 min, ImVec2 max) const {
    return colours_in(min, max, true);
}

std::vector<ImU32> HeadlessUi::shape_colours(ImVec2 min, ImVec2 max) const {
    return colours_in(min, max, false);
}

void HeadlessUi::set_scale(float scale, ImVec2 logical_display) {
    rescale_toolkit(toolkit, scale);
    ImGui::GetIO().Fonts->Build();
    ImGui::GetIO().DisplaySize = ImVec2(logical_display.x * scale, logical_display.y * scale);
}

void HeadlessUi::page_frame(AppState& state) {
    frame([&] { draw_frame(state, toolkit); });
}

void HeadlessUi::window_frame(const std::function<void(const Ui& ui)>& body) {
    frame([&] {
        const ThemeLook& look = toolkit.look();
        ImGui::GetStyle() = look.style;
        set_ui_scale(toolkit.scale);
        const Ui ui{toolkit, look.visuals, toolkit.fonts};
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body(ui);
        ImGui::End();
    });
}

const SeenItem* HeadlessUi::find(std::string_view label) const {
    for (const SeenItem& item : LAST_FRAME) {
        if (item.shown() == label || item.label == label) return &item;
    }
    return nullptr;
}

std::vector<SeenItem> HeadlessUi::find_all(std::string_view label) const {
    std::vector<SeenItem> out;
    for (const SeenItem& item : LAST_FRAME) {
        if (item.shown() == label || item.label == label) out.push_back(item);
    }
    return out;
}

void HeadlessUi::click(std::string_view label, const std::function<void()>& one_frame) {
    const SeenItem* item = find(label);
    ASSERT_NE(item, nullptr) << "no item \"" << label << "\" in the last frame";
    const ImVec2 at = item->centre();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    io.MouseDown[0] = true;
    one_frame();
    io.MouseDown[0] = false;
    one_frame();
    // Away from the page, so that nothing stays hovered.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

std::unique_ptr<AppState> headless_app_state(HeadlessUi& ui, std::vector<UsbCandidate> ports,
                                             bool logo_uploads) {
    const TextureUpload upload = [logo_uploads](const DecodedImage& image,
                                                std::string_view) -> std::optional<TextureHandle> {
        if (!logo_uploads) return std::nullopt;
        return TextureHandle{FAKE_LOGO_TEXTURE, image.width, image.height};
    };
    // create_app_state adds the fonts as the program does: the atlas starts afresh for them.
    ImGui::GetIO().Fonts->Clear();
    auto state = create_app_state(ui.toolkit, upload, [ports] { return ports; });
    ImGui::GetIO().Fonts->Build();
    state->openers.serial = [](const std::string& name) -> LinkOpeners::Opened {
        return std::unexpected(LinkError{"no such port " + name});
    };
    state->openers.tcp = [](const SocketAddress& address) -> LinkOpeners::Opened {
        return std::unexpected(LinkError{"no route to " + address.to_string()});
    };
    return state;
}

}  // namespace zorvik::config::ui::test
