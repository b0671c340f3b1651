// Start-up: the embedded images, the application-creation step, and the
// toolkit's own state entry (window geometry and theme preference) in the state file.

#include <cstring>
#include <filesystem>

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

// A remembered position is restored only where the window's top can be grabbed on a monitor.
TEST(Shell, RememberedPositionMustShowTheWindowTopOnAMonitor) {
    const ScreenRect areas[] = {{0, 0, 1920, 1040}, {1920, 0, 1280, 984}};
    struct Case {
        int x, y;
        bool visible;
    };
    const Case cases[] = {
        {100, 100, true},     // first monitor
        {2000, 50, true},     // second monitor
        {1900, 100, true},    // across both: the second shows enough
        {3300, 100, false},   // right of every monitor (a detached one)
        {-800, 100, false},   // left of every monitor
        {1880, 100, true},    // 40 px on the first, the rest on the second
        {3150, 100, false},   // only 50 px on the second
        {100, -40, false},    // top above the desktop
        {100, 1020, false},   // top strip cut by the bottom of the work area
        {2000, 970, false},   // below the shorter second monitor
    };
    for (const Case& c : cases) {
        EXPECT_EQ(top_is_visible(c.x, c.y, 620, areas), c.visible) << c.x << "," << c.y;
    }
    EXPECT_FALSE(top_is_visible(100, 100, 620, {}));
}

TEST(Shell, LogicalSizesAndPixelsConvertAtTheScale) {
    EXPECT_EQ(to_pixels(620, 1.0f), 620);
    EXPECT_EQ(to_pixels(620, 1.25f), 775);
    EXPECT_EQ(to_pixels(541, 1.5f), 812);  // 811.5 rounds up
    EXPECT_EQ(to_pixels(820, 2.0f), 1640);
    for (float scale : {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 3.0f}) {
        for (int logical : {540, 541, 600, 620, 820, 1111}) {
            EXPECT_EQ(to_logical(to_pixels(logical, scale), scale), logical) << scale;
        }
    }
}

// The state goes through our own file calls: written when ImGui says it is due, read back
// into a fresh context.
TEST(Shell, StateIsSavedWhenDueAndReadBack) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("zorvik-state-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / "imgui.ini";
    {
        ShellMemory memory;
        HeadlessUi ui;
        memory.toolkit = &ui.toolkit;
        register_state_entry(memory);
        save_state(file);  // not due
        EXPECT_FALSE(std::filesystem::exists(file));
        remember_geometry(memory, WindowGeometry{700, 860, 40, 50});
        ui.toolkit.set_theme_preference(ThemePreference::Light);
        ui.frame([] {});
        save_state(file);  // a frame later: still not due
        EXPECT_FALSE(std::filesystem::exists(file));
        ImGui::GetIO().DeltaTime = 31;  // the change is 30 s old at the next frame
        ui.frame([] {});
        save_state(file);
        EXPECT_FALSE(ImGui::GetIO().WantSaveIniSettings);
    }
    ShellMemory memory;
    HeadlessUi ui;
    memory.toolkit = &ui.toolkit;
    register_state_entry(memory);
    load_state(file);
    EXPECT_EQ(memory.window, (WindowGeometry{700, 860, 40, 50}));
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::Light);
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zorvik::config::ui::test
