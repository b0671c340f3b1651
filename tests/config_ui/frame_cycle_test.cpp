// The frame cycle, drawing side: the panels, the page with its action run after
// the cards, the confirmation window and the next-frame request.

#include "ui/frame_cycle.hpp"

#include "confirmations.hpp"
#include "imgui_internal.h"
#include "ui/settings.hpp"
#include "ui/widgets.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

UsbCandidate port(std::string name) {
    UsbCandidate c;
    c.port_name = std::move(name);
    return c;
}

// Resets repaint_after_ms before the frame, so the check below proves that page_frame itself asked
// for the next frame rather than some value left over from setting up the state.
TEST(FrameCycle, EveryFrameAsksForTheNextWithin250Ms) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    ui.toolkit.repaint_after_ms.reset();
    ui.page_frame(*state);
    EXPECT_EQ(ui.toolkit.repaint_after_ms, 250);
    // A frame without clicks does nothing else.
    EXPECT_TRUE(state->activity.empty());
}

// Checks that the panels stack vertically. The brand panel starts at y 0 and spans the full
// FIRST_WIDTH. The central panel starts exactly where the brand panel ends, so there is no gap,
// and its bottom edge lands on FIRST_HEIGHT.
TEST(FrameCycle, BrandPanelStaysAboveThePageAndTheCentralPanelFillsTheRest) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    ui.page_frame(*state);
    ImGuiWindow* brand = ImGui::FindWindowByName("brand");
    ImGuiWindow* central = ImGui::FindWindowByName("central");
    ASSERT_NE(brand, nullptr);
    ASSERT_NE(central, nullptr);
    EXPECT_FLOAT_EQ(brand->Pos.y, 0);
    EXPECT_FLOAT_EQ(brand->Size.x, FIRST_WIDTH);
    EXPECT_FLOAT_EQ(central->Pos.y, brand->Size.y);
    EXPECT_FLOAT_EQ(central->Pos.y + central->Size.y, FIRST_HEIGHT);
    // The page scrolls inside the central panel; the status row and the card are on it.
    const SeenItem* status = ui.find("Not connected");
    ASSERT_NE(status, nullptr);
    EXPECT_NE(status->window.find("page"), std::string::npos);
    EXPECT_FLOAT_EQ(status->min.x, 16 + 10 + 8 + 8);  // margin, badge margin, dot, spacing
    // 10 px after the status row, then the DEVICE card with its 12 px top margin.
    const SeenItem* title = ui.find("DEVICE");
    // Only a lower bound: any extra padding inside the card still passes, and only a gap smaller
    // than the two margins fails.
    EXPECT_GT(title->min.y, status->max.y + 10 + 12);
}

// Rescan is only recorded while the cards draw; the action runs once they are done, but in the
// same frame, so the device list changes within the click's frame.
TEST(FrameCycle, TheRecordedActionRunsAfterTheCardsInTheSameFrame) {
    HeadlessUi ui;
    std::vector<UsbCandidate> ports;
    auto state = headless_app_state(ui);
    // The lambda captures ports by reference, so a later assignment changes what the next scan
    // returns; the first frame scans an empty list.
    state->discovery = [&ports] { return ports; };
    ui.page_frame(*state);
    ports = {port("COM9")};
    // The callback draws the frame that receives the click; the Rescan it records runs at that
    // frame's end and fills usb_devices from ports.
    ui.click("Rescan", [&] { ui.page_frame(*state); });
    ASSERT_EQ(state->usb_devices.size(), 1u);
    // The WiFi entry's index 0 now names the port.
    ui.page_frame(*state);
    EXPECT_TRUE(ui.has("COM9"));
    EXPECT_FALSE(ui.has("##wifi"));
}

// The target has spaces on both sides, but the logged message quotes "not a host", so Connect
// trims the text before checking it. The rejection ends up as the only activity line, and no link
// is opened.
TEST(FrameCycle, ConnectRunsWithTheTypedTarget) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    state->wifi_target = "  not a host  ";
    ui.page_frame(*state);
    ui.click("Connect", [&] { ui.page_frame(*state); });
    ASSERT_EQ(state->activity.size(), 1u);
    EXPECT_EQ(state->activity[0], "\"not a host\" is not a WiFi target (use wifi, or host:port)");
    EXPECT_FALSE(state->connected());
}

// One confirmation under test: its kind, the title its window must carry, and the label of the
// button that confirms it.
struct ConfirmCase {
    ConfirmKind kind;
    const char* title;
    const char* confirm;
};

class Confirmation : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirmation, WindowIsCentredWithItsTextAndButtons) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    state->pending_confirm = GetParam().kind;
    ui.page_frame(*state);
    ui.page_frame(*state);  // ImGui sizes an auto-sized window in its first frame
    ImGuiWindow* window = ImGui::FindWindowByName("###confirmation");
    ASSERT_NE(window, nullptr);
    // Since "###" in ImGui makes only the text after it the window ID, the window is found under
    // the same name whatever title it shows.
    EXPECT_EQ(std::string(window->Name), std::string(GetParam().title) + "###confirmation");
    // The window's centre must lie within 1 px of the centre of the FIRST_WIDTH by FIRST_HEIGHT
    // area on both axes.
    EXPECT_NEAR(window->Pos.x + window->Size.x / 2, FIRST_WIDTH / 2.0f, 1.0f);
    EXPECT_NEAR(window->Pos.y + window->Size.y / 2, FIRST_HEIGHT / 2.0f, 1.0f);
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoResize);
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoMove);
    EXPECT_TRUE(window->Flags & ImGuiWindowFlags_NoCollapse);
    // With no close button and no resize, move or collapse, the window's own buttons are the only
    // way to dismiss it.
    EXPECT_FALSE(window->HasCloseButton);

    const SeenItem* text = ui.find(confirm_window_text(GetParam().kind).text);
    const SeenItem* confirm = ui.find(GetParam().confirm);
    const SeenItem* cancel = ui.find("Cancel");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_LE(text->width(), DIALOG_WIDTH);
    EXPECT_FALSE(confirm->disabled);
    // Cancel comes first. The confirm button is right-aligned: its right edge sits at the text's
    // left edge plus the window's content width.
    EXPECT_LT(cancel->max.x, confirm->min.x);
    EXPECT_NEAR(confirm->max.x, text->min.x + window->ContentSize.x, 1.0f);

    ui.click("Cancel", [&] { ui.page_frame(*state); });
    EXPECT_EQ(state->pending_confirm, ConfirmKind::None);
    EXPECT_TRUE(state->activity.empty());  // Cancel sends nothing
    // The click's frame cleared pending_confirm. This next frame shows the window is no longer
    // drawn, since no "Cancel" item is seen.
    ui.page_frame(*state);
    EXPECT_FALSE(ui.has("Cancel"));
}

// With no link, confirming still closes the window and logs exactly one line, and that line
// contains ": not connected".
TEST_P(Confirmation, ConfirmWithoutALinkLogsNotConnectedAndCloses) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    state->pending_confirm = GetParam().kind;
    ui.page_frame(*state);
    ui.page_frame(*state);
    ui.click(GetParam().confirm, [&] { ui.page_frame(*state); });
    EXPECT_EQ(state->pending_confirm, ConfirmKind::None);
    ASSERT_EQ(state->activity.size(), 1u);
    EXPECT_NE(state->activity[0].find(": not connected"), std::string::npos) << state->activity[0];
}

// Three kinds; the two credential kinds share "Continue", while the factory reset confirms with
// its own label.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Confirmation,
    ::testing::Values(ConfirmCase{ConfirmKind::NewPassphrase, "New access point passphrase", "Continue"},
                      ConfirmCase{ConfirmKind::RandomPasskey, "New random BLE passkey", "Continue"},
                      ConfirmCase{ConfirmKind::FactoryReset, "Factory reset", "Reset the unit"}));

}  // namespace
}  // namespace zorvik::config::ui::test
