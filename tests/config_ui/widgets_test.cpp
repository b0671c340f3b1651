// The shared widgets, drawn headless in a plain window.

#include "ui/widgets.hpp"

#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

// The mask counts Unicode scalars, not bytes. An empty secret gives an empty mask.
TEST(Widgets, SecretMaskHasOneBulletPerUnicodeScalar) {
    EXPECT_EQ(secret_mask(""), "");
    // Six ASCII characters give six bullets. Each bullet is three UTF-8 bytes, so the expected
    // string is 18 bytes long.
    EXPECT_EQ(secret_mask("123456"), "\u2022\u2022\u2022\u2022\u2022\u2022");
    // Eight characters, ten bytes.
    EXPECT_EQ(secret_mask("p\u00e4ssw\u00f6rd"), secret_mask("12345678"));
    // A single four-byte UTF-8 sequence is still one scalar, so it gets exactly one bullet.
    EXPECT_EQ(secret_mask("\U0001F511"), "\u2022");
}

TEST(Widgets, FitTextCutsWholeCharactersAndEndsWithAnEllipsis) {
    HeadlessUi ui;
    ImFont* font = ui.toolkit.fonts.small;
    const std::string text = "Connected over WiFi  \u00b7  \u0416\u0416\u0416-unit";
    // Measured with the same font as fit_text. At exactly this width, nothing needs cutting and
    // the text comes back unchanged.
    const float full = text_size(font, text).x;
    EXPECT_EQ(fit_text(font, text, full), text);
    // The widths run from one pixel short of the full text down to exactly the ellipsis width.
    // Each must give a cut that fits and ends in the ellipsis.
    for (float width : {full - 1, full / 2, full / 4, text_size(font, "\u2026").x}) {
        const std::string cut = fit_text(font, text, width);
        EXPECT_LE(text_size(font, cut).x, width) << cut;
        // The ellipsis is three bytes in UTF-8, so the cut needs at least those three bytes before
        // its tail can be checked.
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
        const std::string kept = cut.substr(0, cut.size() - 3);
        EXPECT_EQ(text.substr(0, kept.size()), kept);  // a prefix of the text
        // Never half a character: the kept part is followed by the start of one.
        EXPECT_NE(static_cast<unsigned char>(text[kept.size()]) & 0xC0, 0x80) << cut;
        // Trailing spaces before the ellipsis are trimmed, so the cut never shows a space followed
        // by the ellipsis.
        EXPECT_FALSE(!kept.empty() && kept.back() == ' ') << cut;
    }
    // A width narrower than the ellipsis still returns the ellipsis alone, never an empty string,
    // even though it then overflows.
    EXPECT_EQ(fit_text(font, text, 1), "\u2026");
}

TEST(Widgets, SecretFieldMasksShowsFromTheNextFrameAndCopiesTheClearText) {
    HeadlessUi ui;
    bool show = false;
    // Each call draws one whole frame with the current show flag, so a change to show appears only
    // on the following frame.
    const auto draw = [&] {
        ui.window_frame([&](const Ui& u) {
            Row row(INTERACT_HEIGHT);
            secret_field(u, row, "h\u00e9llo", show);
        });
    };
    draw();
    // The secret has five scalars, though the accented letter takes two bytes, so it shows five
    // bullets.
    EXPECT_TRUE(ui.has("\u2022\u2022\u2022\u2022\u2022"));
    EXPECT_FALSE(ui.has("h\u00e9llo"));
    ASSERT_TRUE(ui.has("Show"));
    EXPECT_FALSE(ui.has("Hide"));

    ui.click("Copy", draw);
    EXPECT_EQ(ui.clipboard, "h\u00e9llo");  // the text, never the mask
    // Copying does not touch the show flag.
    EXPECT_FALSE(show);

    ui.click("Show", draw);
    EXPECT_TRUE(show);
    // The click's own frame already drew the masked state. This extra frame is the first to draw
    // with show set.
    draw();
    EXPECT_TRUE(ui.has("h\u00e9llo"));
    EXPECT_TRUE(ui.has("Hide"));
    EXPECT_FALSE(ui.has("Show"));

    // Show, Hide and Copy stand side by side after the value box.
    const SeenItem* box = ui.find("h\u00e9llo");
    const SeenItem* hide = ui.find("Hide");
    const SeenItem* copy = ui.find("Copy");
    // Strict comparisons, so the three items must not overlap or touch.
    EXPECT_LT(box->max.x, hide->min.x);
    EXPECT_LT(hide->max.x, copy->min.x);
}

TEST(Widgets, DisabledDangerButtonIsDisabledAndIgnoresClicks) {
    HeadlessUi ui;
    int clicks = 0;
    bool enabled = false;
    const auto draw = [&] {
        ui.window_frame([&](const Ui& u) {
            if (danger_button(u, enabled, "Factory reset\u2026")) ++clicks;
        });
    };
    draw();
    const SeenItem* item = ui.find("Factory reset\u2026");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->disabled);
    // A disabled button reports no click even when the harness clicks on it.
    ui.click("Factory reset\u2026", draw);
    EXPECT_EQ(clicks, 0);

    enabled = true;
    draw();
    EXPECT_FALSE(ui.find("Factory reset\u2026")->disabled);
    // Once enabled, the same label produces exactly one click.
    ui.click("Factory reset\u2026", draw);
    EXPECT_EQ(clicks, 1);
}

TEST(Widgets, ButtonsAreAtLeastTheInteractHeight) {
    HeadlessUi ui;
    int accent = 0;
    ui.window_frame([&](const Ui& u) {
        if (accent_button(u, "Connect")) ++accent;
        button(u, "Rescan");
    });
    const SeenItem* connect = ui.find("Connect");
    ASSERT_NE(connect, nullptr);
    // An exact float comparison: the button is not taller than the interact height either.
    EXPECT_EQ(connect->height(), INTERACT_HEIGHT);
    EXPECT_EQ(ui.find("Rescan")->height(), INTERACT_HEIGHT);
    // The redraw inside the click draws only the accent button, so the count reaches 1 from that
    // frame alone.
    ui.click("Connect", [&] {
        ui.window_frame([&](const Ui& u) {
            if (accent_button(u, "Connect")) ++accent;
        });
    });
    EXPECT_EQ(accent, 1);
}

TEST(Widgets, TagPillAndValueBoxShowTheirText) {
    HeadlessUi ui;
    ui.window_frame([&](const Ui& u) {
        tag_pill(u, "CAN");
        value_box(u, "1.0.4");
        hint_label(u, "a hint");
    });
    const SeenItem* pill = ui.find("CAN");
    const SeenItem* box = ui.find("1.0.4");
    ASSERT_NE(pill, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(ui.has("a hint"));
    // The pill's label is of the Small style, the box's of the Monospace style.
    EXPECT_EQ(pill->height(), SMALL_SIZE);
    EXPECT_EQ(box->height(), MONOSPACE_SIZE);
}

TEST(Widgets, DialogBodyWrapsAt400AndPutsTheFirstButtonAtTheRightEdge) {
    HeadlessUi ui;
    std::string long_text;
    // Forty copies of "word " make 200 characters, far wider than the dialog, so the body must
    // wrap.
    for (int i = 0; i < 40; ++i) long_text += "word ";
    ui.window_frame([&](const Ui& u) {
        dialog_body(u, long_text, [&](Row& row) {
            // next_right places from the right edge inward, so the first button given lands
            // rightmost.
            row.next_right(button_size(u, "Continue", u.fonts.strong));
            accent_button(u, "Continue");
            row.next_right(button_size(u, "Cancel"));
            button(u, "Cancel");
        });
    });
    const SeenItem* body = ui.find(long_text);
    const SeenItem* confirm = ui.find("Continue");
    const SeenItem* cancel = ui.find("Cancel");
    ASSERT_NE(body, nullptr);
    ASSERT_NE(confirm, nullptr);
    ASSERT_NE(cancel, nullptr);
    EXPECT_LE(body->width(), DIALOG_WIDTH);
    EXPECT_GT(body->height(), 3 * BODY_SIZE);  // wrapped onto several lines
    // The body's wrapped width, measured at the dialog width, gives the right edge that the first
    // button must line up with.
    const float text_right = body->min.x + text_size(ImGui::GetFont(), long_text, DIALOG_WIDTH).x;
    EXPECT_NEAR(confirm->max.x, text_right, 1.0f);
    EXPECT_LT(cancel->max.x, confirm->min.x);
    // The buttons sit at least 10 pixels below the body text.
    EXPECT_GE(confirm->min.y, body->max.y + 10);
}

TEST(Widgets, CardTitleRowPutsTheFirstExtraAtTheRightEdge) {
    HeadlessUi ui;
    float right = 0;
    ui.window_frame([&](const Ui& u) {
        const Palette palette = palette_of(u.visuals);
        const FrameScope card(section_card_frame(palette));
        // Read inside the card frame, so this is the card's inner right edge, not the window's.
        right = area_right();
        card_title_row(u, "IDENTITY", palette.accent, [&](Row& row) {
            row.next_right(button_size(u, "Refresh"));
            button(u, "Refresh");
        }, INTERACT_HEIGHT);
    });
    const SeenItem* title = ui.find("IDENTITY");
    const SeenItem* refresh = ui.find("Refresh");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(title->height(), CARD_TITLE_SIZE);
    EXPECT_FLOAT_EQ(refresh->max.x, right);
    // The card's inner margins: 14 on the left of the window's content edge.
    EXPECT_FLOAT_EQ(title->min.x, WINDOW_MARGIN + 14);
    // The same 14 is taken off on the right, inside the window margin.
    EXPECT_FLOAT_EQ(right, FIRST_WIDTH - WINDOW_MARGIN - 14);
    // Centred vertically in the row.
    EXPECT_NEAR((title->min.y + title->max.y) / 2, (refresh->min.y + refresh->max.y) / 2, 1.0f);
}

}  // namespace
}  // namespace zorvik::config::ui::test
