// The brand row, the status row and the DEVICE card.

#include "ui/header.hpp"

#include "device.hpp"
#include "imgui_internal.h"
#include "scripted_transport.hpp"
#include "ui/frame_cycle.hpp"
#include "ui/settings.hpp"
#include "ui/widgets.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

// Builds a candidate whose product ID counts as matched. The serial number is optional, and
// without it port_label shows only the port name.
UsbCandidate port(std::string name, std::optional<std::string> serial = std::nullopt) {
    UsbCandidate c;
    c.port_name = std::move(name);
    c.serial_number = std::move(serial);
    c.pid_matched = true;
    return c;
}

// A link that is present; nothing is sent over it in these tests.
void give_link(AppState& state, bool wifi, std::string name) {
    // No script steps are added to the LinkScript, and these tests send nothing. The link only has
    // to be present, which is what status_text and the card check.
    state.link = std::make_unique<Device>(std::make_shared<zorvik::test::LinkScript>()->transport());
    state.link_is_wifi = wifi;
    state.link_name = std::move(name);
}

// The DEVICE card alone, in its section frame, with the frame's pending slot.
struct DeviceCard {
    HeadlessUi& ui;
    AppState& state;
    FrameInput input;

    void draw() {
        ui.window_frame([&](const Ui& u) {
            // input is cleared at the start of every draw, so pending holds only what was recorded
            // in the latest frame.
            input = FrameInput{};
            const Palette palette = palette_of(u.visuals);
            // card lives until the lambda ends, so device_card draws inside the section card frame
            // built from the palette.
            const FrameScope card(section_card_frame(palette));
            device_card(u, "DEVICE", palette, state, input);
        });
    }
    // Delivers the click through a redraw of this card alone, in place of page_frame, which would
    // run the recorded action.
    void click(std::string_view label) { ui.click(label, [&] { draw(); }); }
};

// A known serial is appended after two spaces, in parentheses; "COM5" has none, so its label is
// the port name unchanged.
TEST(Header, PortLabelShowsTheSerialNumberWhenKnown) {
    EXPECT_EQ(port_label(port("COM5")), "COM5");
    EXPECT_EQ(port_label(port("/dev/ttyACM0", "ZV-00123")), "/dev/ttyACM0  (ZV-00123)");
}

// With no USB ports, selected_device 0 is the WiFi entry, since that entry's index equals
// usb_devices.size(). So the WiFi field and the no-device hint both show.
TEST(Header, EmptyListShowsTheWifiEntryItsFieldAndTheHint) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    ASSERT_EQ(state->selected_device, 0u);
    ui.page_frame(*state);
    for (std::string_view label : {"DEVICE", "WiFi access point", "Rescan", "##wifi", "Connect",
                                   "Not connected", "Theme", "System", "Light", "Dark"}) {
        const SeenItem* item = ui.find(label);
        ASSERT_NE(item, nullptr) << label;
        EXPECT_FALSE(item->disabled) << label;  // nothing here is ever disabled
    }
    const SeenItem* hint = ui.find(NO_DEVICE_HINT);
    ASSERT_NE(hint, nullptr);
    // The hint is set in the small text size, one line high.
    EXPECT_EQ(hint->height(), SMALL_SIZE);
    // 2 px below the picker row (plus the item spacing).
    EXPECT_FLOAT_EQ(hint->min.y, ui.find("Rescan")->max.y + ITEM_SPACING.y + 2);
    // Combo 250 px, all 26 px high; Connect at the card's right edge. At this width the WiFi
    // field gives up a few of its 140 px so that Connect does not cover it.
    const SeenItem* combo = ui.find("WiFi access point");
    EXPECT_EQ(combo->width(), DEVICE_COMBO_WIDTH);
    EXPECT_EQ(combo->height(), INTERACT_HEIGHT);
    EXPECT_LE(ui.find("##wifi")->width(), WIFI_FIELD_WIDTH);
    EXPECT_GE(ui.find("##wifi")->width(), WIFI_FIELD_WIDTH - 20);
    // Left to right, the picker row reads: combo, Rescan, WiFi field, Connect.
    EXPECT_LT(combo->max.x, ui.find("Rescan")->min.x);
    EXPECT_LT(ui.find("Rescan")->max.x, ui.find("##wifi")->min.x);
    EXPECT_LT(ui.find("##wifi")->max.x, ui.find("Connect")->min.x);
}

// Index 0 now picks COM3, so the combo shows its label with the serial ("COM3  (A1)"). The WiFi
// field and the hint are not drawn.
TEST(Header, SelectedPortHidesTheWifiFieldAndTheHint) {
    HeadlessUi ui;
    auto state = headless_app_state(ui, {port("COM3", "A1"), port("COM4")});
    ui.page_frame(*state);
    EXPECT_TRUE(ui.has("COM3  (A1)"));
    EXPECT_FALSE(ui.has("##wifi"));
    EXPECT_FALSE(ui.has(NO_DEVICE_HINT));
}

TEST(Header, ChoosingAnEntryChangesTheSelectionAndRecordsNothing) {
    HeadlessUi ui;
    auto state = headless_app_state(ui, {port("COM3", "A1")});
    DeviceCard card{ui, *state, {}};
    card.draw();
    card.click("COM3  (A1)");  // opens the list
    card.draw();
    std::vector<SeenItem> entries;
    // Only items drawn in the combo's popup, a window whose name begins with "##Combo", count as
    // list entries. The port comes first, and the WiFi entry is last.
    for (const SeenItem& item : seen_items()) {
        if (item.window.rfind("##Combo", 0) == 0) entries.push_back(item);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].label, "COM3  (A1)");
    EXPECT_EQ(entries[1].label, "WiFi access point");
    ui.click("WiFi access point", [&] { card.draw(); });
    // With one port, index 1 is the WiFi entry.
    EXPECT_EQ(state->selected_device, 1u);
    // Choosing an entry only changes selected_device; no action is recorded for it.
    EXPECT_EQ(card.input.pending.action, Action::None);
    // The field shows once the WiFi entry is chosen.
    card.draw();
    EXPECT_TRUE(ui.has("##wifi"));
}

// Every click goes through draw, which resets input, so each check sees only the action of its own
// click.
TEST(Header, ButtonsRecordConnectDisconnectAndRescan) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    DeviceCard card{ui, *state, {}};
    card.draw();
    card.click("Connect");
    EXPECT_EQ(card.input.pending.action, Action::Connect);
    card.click("Rescan");
    EXPECT_EQ(card.input.pending.action, Action::Rescan);

    // A USB link, but with no ports selected_device 0 is still the WiFi entry, which is why the
    // WiFi field stays on screen below.
    give_link(*state, false, "COM3");
    card.draw();
    // Once a link exists, Disconnect takes the place of Connect.
    EXPECT_FALSE(ui.has("Connect"));
    card.click("Disconnect");
    EXPECT_EQ(card.input.pending.action, Action::Disconnect);
    // Still usable while connected.
    EXPECT_FALSE(ui.find("Rescan")->disabled);
    EXPECT_FALSE(ui.find("##wifi")->disabled);
}

// status_text chooses "WiFi" or "USB" from link_is_wifi and appends link_name after " · ".
// Clearing the link alone brings back "Not connected", even though link_name and link_is_wifi keep
// their values.
TEST(Header, StatusBadgeTellsTheLink) {
    HeadlessUi ui;
    auto state = headless_app_state(ui);
    EXPECT_EQ(status_text(*state), "Not connected");
    give_link(*state, true, "192.168.4.1:3542");
    EXPECT_EQ(status_text(*state), "Connected over WiFi  \u00b7  192.168.4.1:3542");
    ui.page_frame(*state);
    EXPECT_TRUE(ui.has("Connected over WiFi  \u00b7  192.168.4.1:3542"));
    give_link(*state, false, "COM3");
    EXPECT_EQ(status_text(*state), "Connected over USB  \u00b7  COM3");
    state->link.reset();
    EXPECT_EQ(status_text(*state), "Not connected");
}

// The system theme is Dark. The switch reads "Theme", "System", "Light", "Dark" from left to
// right.
TEST(Header, ThemeSwitchReadsThemeSystemLightDarkAndSetsThePreference) {
    HeadlessUi ui(Theme::Dark);
    auto state = headless_app_state(ui);
    ui.page_frame(*state);
    const float theme = ui.find("Theme")->min.x;
    const float system = ui.find("System")->min.x;
    const float light = ui.find("Light")->min.x;
    const float dark = ui.find("Dark")->min.x;
    EXPECT_LT(theme, system);
    EXPECT_LT(system, light);
    EXPECT_LT(light, dark);
    // "Dark" at the right edge of the page (the central panel's margin is 16).
    EXPECT_FLOAT_EQ(ui.find("Dark")->max.x, FIRST_WIDTH - 16);

    ui.click("Light", [&] { ui.page_frame(*state); });
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::Light);
    ui.page_frame(*state);
    // Checked one frame after the click: the click's own frame was drawn before the preference
    // changed, and this frame uses the light style.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), rgb(255, 255, 255));
    // Choosing the preference already set leaves it as it is.
    ui.click("Light", [&] { ui.page_frame(*state); });  // the same again changes nothing
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::Light);
    ui.click("System", [&] { ui.page_frame(*state); });
    EXPECT_EQ(ui.toolkit.theme_preference, ThemePreference::System);
}

// Two separate UIs: one whose state has the logo texture, so the brand word is not drawn, and one
// without it.
TEST(Header, BrandRowShowsTheLogoOrTheWordAndTheTitleAtTheRight) {
    {
        HeadlessUi ui;
        auto state = headless_app_state(ui);
        ASSERT_TRUE(state->logo);
        EXPECT_EQ(state->logo->id, FAKE_LOGO_TEXTURE);
        ui.page_frame(*state);
        EXPECT_FALSE(ui.has(BRAND_WORD));
        // The program's own version, which stays behind the library's.
        EXPECT_EQ(HEADER_TITLE, "configuration  \u00b7  1.0.5");
        const SeenItem* title = ui.find(HEADER_TITLE);
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->window, "brand");
        EXPECT_FLOAT_EQ(title->max.x, FIRST_WIDTH - 16);
        EXPECT_EQ(title->height(), HEADER_TITLE_SIZE);
        // The panel: the 34 px logo and 10 px margins.
        EXPECT_FLOAT_EQ(ImGui::FindWindowByName("brand")->Size.y, 54);
    }
    {
        HeadlessUi ui;
        // The third argument false builds the state without a logo, so the brand word is drawn in
        // the heading size and the title still shows.
        auto state = headless_app_state(ui, {}, false);
        EXPECT_FALSE(state->logo);
        ui.page_frame(*state);
        const SeenItem* word = ui.find(BRAND_WORD);
        ASSERT_NE(word, nullptr);
        EXPECT_EQ(word->height(), HEADING_SIZE);
        EXPECT_TRUE(ui.has(HEADER_TITLE));
    }
}

}  // namespace
}  // namespace zorvik::config::ui::test
