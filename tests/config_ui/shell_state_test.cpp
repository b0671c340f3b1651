// Start-up: the embedded images, the application-creation step, and the
// toolkit's own state entry (window geometry and theme preference) in the state file.

#include <cstring>

#include "imgui_internal.h"
#include "ui/app.hpp"
#include "ui/embedded.hpp"
#include "ui/image.hpp"
#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

TEST(Shell, EmbeddedImagesDecodeToRgbaOfTheirSizes) {
    const auto icon = load_png_rgba(WINDOW_ICON_PNG);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
    EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
    const auto logo = load_png_rgba(HEADER_LOGO_PNG);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, 1352u);
    EXPECT_EQ(logo->height, 166u);
    // A wordmark on a transparent background: the corner is clear, some pixels are not.
    EXPECT_EQ(logo->rgba[3], 0);
    bool opaque = false;
    for (std::size_t i = 3; i < logo->rgba.size() && !opaque; i += 4) opaque = logo->rgba[i] == 255;
    EXPECT_TRUE(opaque);
}

TEST(Shell, BytesThatAreNoImageDecodeToNothing) {
    const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(load_png_rgba(junk));
    EXPECT_FALSE(load_png_rgba({}));
    EXPECT_FALSE(load_png_rgba(WINDOW_ICON_PNG.first(100)));
}

TEST(Shell, CreateAppStateScansOnceAndUploadsTheLogo) {
    HeadlessUi ui;
    int scans = 0;
    std::string uploaded_name;
    const TextureUpload upload = [&](const DecodedImage& image, std::string_view name) -> std::optional<TextureHandle> {
        uploaded_name = name;
        return TextureHandle{7, image.width, image.height};
    };
    ImGui::GetIO().Fonts->Clear();
    auto state = create_app_state(ui.toolkit, upload, [&scans] {
        ++scans;
        return std::vector<UsbCandidate>{};
    });
    ImGui::GetIO().Fonts->Build();
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(uploaded_name, "zorvik-logo");
    ASSERT_TRUE(state->logo);
    EXPECT_EQ(state->logo->id, 7u);
    EXPECT_EQ(state->logo->width, 1352u);
    EXPECT_EQ(state->logo->height, 166u);
    EXPECT_EQ(state->wifi_target, "wifi");
    EXPECT_EQ(state->selected_device, 0u);
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->pending_confirm, ConfirmKind::None);
    EXPECT_TRUE(state->activity.empty());
    // Both styles are edited.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ui.toolkit.looks.dark.style.Colors[ImGuiCol_WindowBg]), rgb(29, 30, 35));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ui.toolkit.looks.light.style.Colors[ImGuiCol_WindowBg]), rgb(255, 255, 255));
}

TEST(Shell, StateEntryRestoresGeometryAndThemePreference) {
    ShellMemory memory;  // outlives the context, as in the program
    HeadlessUi ui;
    memory.toolkit = &ui.toolkit;
    register_state_entry(memory);
    EXPECT_EQ(ImGui::GetIO().IniSavingRate, 30.0f);

    const char* saved = "[Zorvik][Window]\nSize=700,900\nPos=10,20\nTheme=Light\n\n";
    ImGui::LoadIniSettingsFromMemory(saved);
    EXPECT_EQ(memory.window.width, 700);
    EXPECT_EQ(memory.window.height, 900);
    EXPECT_EQ(memory.window.x, 10);
    EXPECT_EQ(memory.window.y, 20);
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::Light);

    ui.toolkit.set_theme_preference(ThemePreference::Dark);
    remember_geometry(memory, WindowGeometry{640, 810, 5, 6});
    const std::string written = ImGui::SaveIniSettingsToMemory();
    EXPECT_NE(written.find("[Zorvik][Window]\nSize=640,810\nPos=5,6\nTheme=Dark\n"), std::string::npos)
        << written;
}

TEST(Shell, WithoutAStateFileTheFirstStartSizeAndDefaultThemeApply) {
    ShellMemory memory;
    HeadlessUi ui;
    memory.toolkit = &ui.toolkit;
    register_state_entry(memory);
    ImGui::LoadIniSettingsFromMemory("");
    EXPECT_EQ(memory.window, WindowGeometry{});
    EXPECT_EQ(memory.window.width, 620);
    EXPECT_EQ(memory.window.height, 820);
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::System);
    // A size below the minimum is not restored.
    ImGui::LoadIniSettingsFromMemory("[Zorvik][Window]\nSize=300,200\n");
    EXPECT_EQ(memory.window.width, 620);
}

TEST(Shell, ChangingThePreferenceMarksTheStateForSaving) {
    HeadlessUi ui;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    g.SettingsDirtyTimer = 0;
    ui.toolkit.set_theme_preference(ThemePreference::Light);
    EXPECT_GT(g.SettingsDirtyTimer, 0.0f);
}

}  // namespace
}  // namespace zorvik::config::ui::test
