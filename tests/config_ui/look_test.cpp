// The look: both styles as start-up edits them, the palette, the theme in force
// and the fonts of the text styles.

#include "ui/look.hpp"

#include <algorithm>

#include "imgui_internal.h"  // ImTextStrToUtf8
#include "ui/frame_cycle.hpp"
#include "ui/widgets.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

// Packs a style colour into ImU32, so it can be compared with the values built by rgb() and
// rgba().
ImU32 colour(const ImGuiStyle& style, ImGuiCol which) {
    return ImGui::ColorConvertFloat4ToU32(style.Colors[which]);
}

// Checks ImGui style values that start-up writes into the dark look: spacing, padding, radii and
// colours.
TEST(Look, DarkStyleHasTheSpacingRadiiAndColoursOfTheTables) {
    HeadlessUi ui;
    const ImGuiStyle& style = ui.toolkit.looks.dark.style;
    EXPECT_EQ(style.ItemSpacing.x, 8);
    EXPECT_EQ(style.ItemSpacing.y, 6);
    EXPECT_EQ(style.FramePadding.x, 12);
    EXPECT_EQ(style.FramePadding.y, 5);
    EXPECT_EQ(style.WindowPadding.x, 14);
    EXPECT_EQ(style.WindowPadding.y, 14);
    EXPECT_EQ(style.WindowRounding, 10);
    EXPECT_EQ(style.FrameRounding, 6);
    EXPECT_EQ(colour(style, ImGuiCol_WindowBg), rgb(29, 30, 35));
    EXPECT_EQ(colour(style, ImGuiCol_FrameBg), rgb(14, 15, 18));
    EXPECT_EQ(colour(style, ImGuiCol_Text), rgb(212, 214, 220));
    EXPECT_EQ(colour(style, ImGuiCol_Button), rgb(43, 45, 53));
    EXPECT_EQ(colour(style, ImGuiCol_ButtonHovered), rgb(54, 57, 67));
    EXPECT_EQ(colour(style, ImGuiCol_ButtonActive), rgb(64, 68, 80));
    EXPECT_EQ(colour(style, ImGuiCol_Header), rgb(240, 96, 32));
    EXPECT_EQ(colour(style, ImGuiCol_Separator), rgb(46, 48, 56));
    EXPECT_EQ(colour(style, ImGuiCol_TableRowBgAlt), rgb(34, 36, 42));
    // Disabled text is the normal text colour (212,214,220) with alpha lowered to 153.
    EXPECT_EQ(colour(style, ImGuiCol_TextDisabled), rgba(212, 214, 220, 153));

    const Visuals& v = ui.toolkit.looks.dark.visuals;
    EXPECT_TRUE(v.dark);
    EXPECT_EQ(v.panel_fill, rgb(20, 21, 24));
    EXPECT_EQ(v.hyperlink, rgb(240, 96, 32));
    EXPECT_EQ(v.warn_text, rgb(242, 177, 53));
    EXPECT_EQ(v.error_text, rgb(255, 107, 107));
    EXPECT_EQ(v.inactive.text, rgb(228, 230, 234));
    // RGB(240,96,32) at 70 %: premultiplied (168,67,22,179).
    EXPECT_EQ(v.hovered.border, rgba(240, 96, 32, 179));
    EXPECT_EQ(v.hovered.border_width, 1);
    EXPECT_EQ(v.active.border, rgb(240, 96, 32));
    EXPECT_EQ(v.selection_stroke, rgb(255, 255, 255));
}

// The light look keeps the dark look's spacing and rounding and changes only its colours.
TEST(Look, LightStyleHasItsOwnColoursAndTheSameShapes) {
    HeadlessUi ui;
    const ImGuiStyle& style = ui.toolkit.looks.light.style;
    EXPECT_EQ(style.ItemSpacing.x, 8);
    EXPECT_EQ(style.WindowRounding, 10);
    EXPECT_EQ(colour(style, ImGuiCol_WindowBg), rgb(255, 255, 255));
    EXPECT_EQ(colour(style, ImGuiCol_FrameBg), rgb(241, 240, 236));
    EXPECT_EQ(colour(style, ImGuiCol_Text), rgb(38, 40, 46));
    EXPECT_EQ(colour(style, ImGuiCol_Button), rgb(232, 230, 225));
    EXPECT_EQ(colour(style, ImGuiCol_ButtonHovered), rgb(221, 218, 211));
    EXPECT_EQ(colour(style, ImGuiCol_ButtonActive), rgb(208, 204, 196));
    EXPECT_EQ(colour(style, ImGuiCol_Separator), rgb(220, 218, 212));
    const Visuals& v = ui.toolkit.looks.light.visuals;
    EXPECT_FALSE(v.dark);
    EXPECT_EQ(v.panel_fill, rgb(242, 241, 238));
    EXPECT_EQ(v.hyperlink, rgb(201, 74, 18));
    EXPECT_EQ(v.selection_fill, rgb(240, 96, 32));
    // The hovered border is the same in both looks, so hovering looks the same in either theme.
    EXPECT_EQ(v.hovered.border, ui.toolkit.looks.dark.visuals.hovered.border);
}

// palette_of chooses its colour set from the visuals' dark flag alone.
TEST(Look, PaletteFollowsTheDarkFlag) {
    const Palette dark = palette_of(dark_visuals());
    EXPECT_EQ(dark.accent, rgb(240, 96, 32));
    EXPECT_EQ(dark.ok, rgb(78, 201, 138));
    EXPECT_EQ(dark.warn, rgb(242, 177, 53));
    EXPECT_EQ(dark.danger, rgb(255, 107, 107));
    EXPECT_EQ(dark.card_fill, rgb(29, 30, 35));
    EXPECT_EQ(dark.card_border, rgb(46, 48, 56));
    EXPECT_EQ(dark.value_fill, rgb(14, 15, 18));
    EXPECT_EQ(dark.pill_fill, rgb(43, 45, 53));
    // weak matches the dark style's TextDisabled value checked above.
    EXPECT_EQ(dark.weak, rgba(212, 214, 220, 153));

    const Palette light = palette_of(light_visuals());
    EXPECT_EQ(light.accent, rgb(201, 74, 18));
    EXPECT_EQ(light.ok, rgb(30, 142, 90));
    EXPECT_EQ(light.warn, rgb(178, 107, 0));
    EXPECT_EQ(light.danger, rgb(200, 46, 46));
    EXPECT_EQ(light.card_fill, rgb(255, 255, 255));
    EXPECT_EQ(light.card_border, rgb(220, 218, 212));
    // Its own constant, lighter than the light text-field background.
    EXPECT_EQ(light.value_fill, rgb(246, 245, 242));
    EXPECT_EQ(light.pill_fill, rgb(234, 232, 227));
    // (38,40,46) at 60 %: premultiplied (23,24,28,153).
    EXPECT_EQ(light.weak, rgba(38, 40, 46, 153));
}

// An explicit Dark or Light preference overrides the system theme. System follows the system
// theme, and when no system theme is known (nullopt) it falls back to Dark.
TEST(Look, ThemeInForceFollowsThePreferenceAndTheSystem) {
    EXPECT_EQ(theme_in_force(ThemePreference::Dark, Theme::Light), Theme::Dark);
    EXPECT_EQ(theme_in_force(ThemePreference::Light, Theme::Dark), Theme::Light);
    EXPECT_EQ(theme_in_force(ThemePreference::System, Theme::Light), Theme::Light);
    EXPECT_EQ(theme_in_force(ThemePreference::System, Theme::Dark), Theme::Dark);
    EXPECT_EQ(theme_in_force(ThemePreference::System, std::nullopt), Theme::Dark);
    EXPECT_EQ(DEFAULT_THEME_PREFERENCE, ThemePreference::System);
}

// The constructor's Theme::Light is the system theme. Setting the preference directly, with no
// click, changes the style on the very next frame.
TEST(Look, FrameDrawsWithTheStyleOfTheThemeInForce) {
    HeadlessUi ui(Theme::Light);
    auto state = headless_app_state(ui);
    ui.page_frame(*state);  // System, and the system is light
    EXPECT_EQ(colour(ImGui::GetStyle(), ImGuiCol_WindowBg), rgb(255, 255, 255));
    ui.toolkit.theme_preference = ThemePreference::Dark;
    ui.page_frame(*state);
    EXPECT_EQ(colour(ImGui::GetStyle(), ImGuiCol_WindowBg), rgb(29, 30, 35));
}

TEST(Look, FontsHaveTheSizesOfTheTextStylesAndTheGlyphsTheTextsUse) {
    HeadlessUi ui;
    const Fonts& fonts = ui.toolkit.fonts;
    EXPECT_EQ(fonts.of(TextStyle::Heading)->FontSize, 22);
    EXPECT_EQ(fonts.of(TextStyle::Body)->FontSize, 14);
    EXPECT_EQ(fonts.of(TextStyle::Button)->FontSize, 14);
    EXPECT_EQ(fonts.of(TextStyle::Small)->FontSize, 12);
    // Sizes need not be whole pixels: the monospace font is 13.5 and the caption font 12.5.
    EXPECT_EQ(fonts.of(TextStyle::Monospace)->FontSize, 13.5f);
    EXPECT_EQ(fonts.strong->FontSize, 14);
    EXPECT_EQ(fonts.strong_small->FontSize, 12);
    EXPECT_EQ(fonts.caption->FontSize, 12.5f);
    // Five fonts must have each of these code points as a real glyph, among them the U+00B7 used
    // in the status text and the U+FFFD checked below. The heading and strong_small fonts are not
    // part of this loop.
    for (ImFont* font : {fonts.body, fonts.small, fonts.mono, fonts.strong, fonts.caption}) {
        for (ImWchar c : {ImWchar(0x2022), ImWchar(0x2026), ImWchar(0x00B7), ImWchar(0xFFFD)}) {
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "glyph U+" << std::hex << c;
        }
    }
    // The Body font is ImGui's default.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts.body);
}

// A name in another script is drawn with its own glyphs, not with the replacement glyph that
// stands for undecodable bytes.
TEST(Look, NamesInGreekCyrillicAndLatinExtendedAreDrawnWithTheirGlyphs) {
    HeadlessUi ui;
    const Fonts& fonts = ui.toolkit.fonts;
    const char32_t* names[] = {U"\u041c\u0430\u0441\u0442\u0435\u0440\u0441\u043a\u0430\u044f-3",  // Мастерская-3
                               U"\u0396\u03bf\u03c1\u03b2\u03b9\u03ba",                    // Ζορβικ
                               U"\u0141\u00f3d\u017a \u0218tef\u0103nescu"};              // Łódź Ștefănescu
    for (const char32_t* name : names) {
        std::string utf8;
        // Each code point is encoded on its own into a zeroed 8-byte buffer and appended. Every
        // code point in these names is below U+FFFF, so the cast to ImWchar keeps it whole.
        for (const char32_t* c = name; *c != 0; ++c) {
            ImWchar w = static_cast<ImWchar>(*c);
            char buffer[8] = {};
            ImTextStrToUtf8(buffer, sizeof buffer, &w, &w + 1);
            utf8 += buffer;
        }
        for (ImFont* font : {fonts.body, fonts.mono, fonts.strong}) {
            // The name is drawn in WHITE, so its glyph vertices can be told apart by colour from
            // anything else in the frame.
            ui.window_frame([&](const Ui&) { label(font, WHITE, utf8); });
            const SeenItem* item = ui.find(utf8);
            ASSERT_NE(item, nullptr);
            // The top-left corner of each glyph's quad samples the glyph's U0, V0.
            std::vector<ImVec2> uvs;
            // Collects the texture coordinates of the glyph vertices drawn in WHITE.
            for (const SeenVertex& v : ui.vertices()) {
                if (v.glyph && v.colour == WHITE) uvs.push_back(v.uv);
            }
            // A glyph counts as drawn when some collected UV equals its top-left corner exactly.
            auto drawn = [&uvs](const ImFontGlyph* g) {
                return std::any_of(uvs.begin(), uvs.end(), [g](ImVec2 uv) { return uv.x == g->U0 && uv.y == g->V0; });
            };
            const ImFontGlyph* replacement = font->FindGlyphNoFallback(0xFFFD);
            ASSERT_NE(replacement, nullptr);
            // If the replacement glyph never appears, every byte of the UTF-8 text decoded to a
            // real character.
            EXPECT_FALSE(drawn(replacement)) << utf8;
            for (const char32_t* c = name; *c != 0; ++c) {
                if (*c == U' ') continue;  // no quad
                // Each character of the name must have its own glyph in this font, and that glyph
                // must have been drawn.
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(*c));
                ASSERT_NE(glyph, nullptr) << "no glyph U+" << std::hex << static_cast<int>(*c);
                EXPECT_TRUE(drawn(glyph)) << "U+" << std::hex << static_cast<int>(*c);
            }
        }
    }
}

}  // namespace
}  // namespace zorvik::config::ui::test
