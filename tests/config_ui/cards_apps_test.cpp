// The J2534 APPLICATIONS, RESET and ACTIVITY cards, drawn headless in a plain window.

#include "ui/cards_apps.hpp"

#include "app_state.hpp"
#include "imgui_internal.h"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

// The card takes no connection or device state, so the body text and the note are checked after a
// single frame, and each must be drawn in exactly one colour: the body in the theme's
// non-interactive text colour, the note in the palette's weak colour and the title in its accent
// colour.
TEST(J2534Card, BothTextsAlways) {
    HeadlessUi ui;
    ui.window_frame(
        [&](const Ui& u) { j2534_card(u, "J2534 APPLICATIONS", palette_of(u.visuals)); });
    ASSERT_TRUE(ui.has(J2534_TEXT));
    ASSERT_TRUE(ui.has(J2534_NOTE));
    const Visuals& visuals = ui.toolkit.look().visuals;
    const Palette palette = palette_of(visuals);
    using C = std::vector<ImU32>;
    // text_colours lists every colour used to draw the item, so comparing against a one-element
    // vector also proves that no part of it is drawn in a second colour.
    EXPECT_EQ(ui.text_colours(*ui.find(J2534_TEXT)), C{visuals.noninteractive.text});
    EXPECT_EQ(ui.text_colours(*ui.find(J2534_NOTE)), C{palette.weak});
    EXPECT_EQ(ui.text_colours(*ui.find("J2534 APPLICATIONS")), C{palette.accent});
}

TEST(ResetCard, RecordsTheFactoryResetConfirmationOnlyWhenConnected) {
    // Each pass builds its own HeadlessUi and FrameInput, so the disconnected pass leaves nothing
    // behind for the connected one.
    for (const bool connected : {false, true}) {
        HeadlessUi ui;
        FrameInput input;
        // Clearing input before every frame means input.pending holds only what the most recent
        // frame recorded; click redraws through this lambda, so that frame is the one carrying the
        // click.
        const auto draw = [&] {
            input = {};
            ui.window_frame([&](const Ui& u) {
                reset_card(u, "RESET", palette_of(u.visuals), connected, input);
            });
        };
        draw();
        ASSERT_TRUE(ui.has(RESET_LABEL));
        EXPECT_EQ(ui.find(RESET_LABEL)->disabled, !connected);
        ASSERT_TRUE(ui.has(RESET_NOTE));
        EXPECT_EQ(ui.text_colours(*ui.find(RESET_NOTE)),
                  std::vector<ImU32>{palette_of(ui.toolkit.look().visuals).weak});
        ui.click(RESET_LABEL, draw);
        // Connected, the click records OpenConfirm with the value 2; disconnected, the button is
        // disabled and the default PendingAction, meaning nothing was recorded, is expected.
        const PendingAction expected =
            connected ? PendingAction{Action::OpenConfirm, 2} : PendingAction{};
        EXPECT_EQ(input.pending, expected) << connected;
    }
}

// Unlike the reset fixture, clear_requested is never reset between frames, so once a click sets
// it, it stays set for the rest of the test.
struct ActivityDraw {
    HeadlessUi ui;
    std::vector<std::string> activity;
    bool clear_requested = false;

    void draw() {
        ui.window_frame([&](const Ui& u) {
            activity_card(u, "ACTIVITY", palette_of(u.visuals), activity, clear_requested);
        });
    }
};

TEST(ActivityCard, EmptyLogShowsTheHintAndDisablesClear) {
    ActivityDraw d;
    d.draw();
    ASSERT_TRUE(d.ui.has(EMPTY_LOG));
    const ImU32 weak = palette_of(d.ui.toolkit.look().visuals).weak;
    EXPECT_EQ(d.ui.text_colours(*d.ui.find(EMPTY_LOG)), std::vector<ImU32>{weak});
    ASSERT_TRUE(d.ui.has("Clear"));
    EXPECT_TRUE(d.ui.find("Clear")->disabled);
    // Clicking the disabled button must leave the flag false.
    d.ui.click("Clear", [&] { d.draw(); });
    EXPECT_FALSE(d.clear_requested);
}

TEST(ActivityCard, LinesInOrderAndClearRequests) {
    ActivityDraw d;
    d.activity = {"first line", "second line"};
    d.draw();
    EXPECT_FALSE(d.ui.has(EMPTY_LOG));
    const SeenItem* first = d.ui.find("first line");
    const SeenItem* second = d.ui.find("second line");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Lines are stacked in vector order, so the first line's bottom lies above the second's.
    EXPECT_LT(first->max.y, second->max.y);
    EXPECT_EQ(d.ui.text_colours(*first),
              std::vector<ImU32>{d.ui.toolkit.look().visuals.noninteractive.text});
    // 12.5 px monospace.
    EXPECT_NEAR(first->height(), 12.5f, 2.0f);
    EXPECT_FALSE(d.ui.find("Clear")->disabled);
    d.ui.click("Clear", [&] { d.draw(); });
    EXPECT_TRUE(d.clear_requested);
}

// Sixty lines are more than the area can show, so its height must stop at ACTIVITY_MAX_HEIGHT, a
// vertical scrollbar must appear and the last line must still be in view.
TEST(ActivityCard, AFullLogIs150HighAndShowsTheNewestLine) {
    ActivityDraw d;
    for (int i = 0; i < 60; ++i) d.activity.push_back("line " + std::to_string(i));
    // ImGui measures the area's contents over the first frames.
    for (int i = 0; i < 4; ++i) d.draw();
    ImGuiWindow* window = nullptr;
    // The activity area is found among all ImGui windows by a name containing "activity"; if
    // several match, the last one is kept.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string(w->Name).find("activity") != std::string::npos) window = w;
    }
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Size.y, ACTIVITY_MAX_HEIGHT);
    EXPECT_TRUE(window->ScrollbarY);
    const SeenItem* newest = d.ui.find("line 59");
    ASSERT_NE(newest, nullptr);
    // A 2 px tolerance on the bottom edge lets the newest line sit flush with the window's lower
    // border.
    EXPECT_LE(newest->max.y, window->Pos.y + window->Size.y + 2);
    EXPECT_GE(newest->min.y, window->Pos.y);

    // One more line, the oldest dropped: the view stays at the end.
    d.activity.erase(d.activity.begin());
    d.activity.push_back("line 60");
    // As on the first frames, the area needs a few frames to measure the changed contents and
    // follow the end, so it is drawn three times before checking.
    d.draw();
    d.draw();
    d.draw();
    const SeenItem* added = d.ui.find("line 60");
    ASSERT_NE(added, nullptr);
    EXPECT_LE(added->max.y, window->Pos.y + window->Size.y + 2);
}

// A single 400-character word with no spaces must still be broken into more rows than two 12.5 px
// lines would fill, so it stays within the area's width.
TEST(ActivityCard, LongLinesWrapWithinTheArea) {
    ActivityDraw d;
    d.activity = {std::string(400, 'x')};
    d.draw();
    const SeenItem* line = d.ui.find(d.activity[0]);
    ASSERT_NE(line, nullptr);
    EXPECT_GT(line->height(), 2 * 12.5f);
}

}  // namespace
}  // namespace zorvik::config::ui::test
