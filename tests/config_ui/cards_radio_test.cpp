// The BLUETOOTH and WIFI ACCESS POINT cards, drawn headless in a plain window.

#include "ui/cards_radio.hpp"

#include "device.hpp"
#include "scripted_transport.hpp"
#include "ui/widgets.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

enum class Link { None, Wifi, Usb };

struct RadioDraw {
    HeadlessUi ui;
    // The state comes from the harness, so draw() can hand it straight to either card.
    std::unique_ptr<AppState> state = headless_app_state(ui);
    FrameInput input;
    bool wifi_card = false;

    // Any link other than None gets a Device over a scripted transport, and link_is_wifi tells
    // WiFi from USB; an identity is always present, so only esp_fw changes between cases.
    RadioDraw(Link link, std::uint32_t esp_fw = 0x010004) {
        if (link != Link::None) {
            // Present only; nothing is sent over it here.
            state->link = std::make_unique<Device>(
                std::make_shared<zorvik::test::LinkScript>()->transport());
            state->link_is_wifi = link == Link::Wifi;
        }
        state->identity = Identity{};
        state->identity->esp_fw = esp_fw;
    }

    void draw() {
        input = {};
        ui.window_frame([&](const Ui& u) {
            const Palette palette = palette_of(u.visuals);
            if (wifi_card) {
                wifi_ap_card(u, "WIFI ACCESS POINT", palette, *state, input);
            } else {
                // The Bluetooth card is told separately whether the passkey can be read: only over
                // USB with firmware that fw_passkey_ok accepts.
                bluetooth_card(u, "BLUETOOTH", palette, *state,
                               state->usb_connected() && state->fw_passkey_ok(), input);
            }
        });
    }
    // A missing label fails the test through the non-fatal expectation and returns a shared
    // default item, so the caller never dereferences a null pointer.
    const SeenItem& item(std::string_view label) {
        const SeenItem* found = ui.find(label);
        EXPECT_NE(found, nullptr) << label;
        static const SeenItem none;
        return found != nullptr ? *found : none;
    }
};

struct BleCase {
    Link link;
    std::uint32_t esp_fw;
    const char* passkey_text;
    bool random_enabled;
};

TEST(BluetoothCard, PasskeyHintAndRandomFollowLinkAndFirmware) {
    // Random is enabled only over USB with ESP firmware 1.0.4; a WiFi link, no link or firmware
    // 1.0.3 each show their own hint in place of the passkey.
    const BleCase cases[] = {
        {Link::None, 0x010004, "not connected", false},
        {Link::Wifi, 0x010004, "readable over USB only", false},
        {Link::Usb, 0x010003, "readable from firmware 1.0.4", false},
        {Link::Usb, 0x010004, "not read", true},
    };
    for (const BleCase& c : cases) {
        RadioDraw d(c.link, c.esp_fw);
        d.draw();
        EXPECT_TRUE(d.ui.has(c.passkey_text)) << c.passkey_text;
        EXPECT_EQ(d.item("Random").disabled, !c.random_enabled) << c.passkey_text;
        const bool connected = c.link != Link::None;
        // The whole grid and the note follow the link.
        for (const char* label : {"##name", "Set name", "##passkey", "Set"}) {
            EXPECT_EQ(d.item(label).disabled, !connected) << label;
        }
        EXPECT_TRUE(d.ui.has(BLE_NOTE));
        // The hint in the weak colour; without a link also faded as the disabled scope draws.
        const ImU32 weak = palette_of(d.ui.toolkit.look().visuals).weak;
        const std::vector<ImU32> hint = d.ui.text_colours(d.item(c.passkey_text));
        ASSERT_EQ(hint.size(), 1u) << c.passkey_text;
        // Masking out alpha compares only the colour: the hint is always weak, but its alpha
        // equals weak's only when connected, because the disabled scope fades it.
        EXPECT_EQ(hint[0] & ~IM_COL32_A_MASK, weak & ~IM_COL32_A_MASK) << c.passkey_text;
        EXPECT_EQ(hint[0] == weak, connected) << c.passkey_text;
        // Labels sit centred beside the 26 px fields.
        EXPECT_NEAR(d.item("Name").centre().y, d.item("##name").centre().y, 1);
        EXPECT_NEAR(d.item("New passkey").centre().y, d.item("##passkey").centre().y, 1);

        // Random records OpenConfirm with the value 1 only when enabled; Set and Set name record
        // their actions whenever a link exists.
        const PendingAction random =
            c.random_enabled ? PendingAction{Action::OpenConfirm, 1} : PendingAction{};
        d.ui.click("Random", [&] { d.draw(); });
        EXPECT_EQ(d.input.pending, random) << c.passkey_text;
        d.ui.click("Set", [&] { d.draw(); });
        const PendingAction set =
            connected ? PendingAction{Action::SetPasskey, 0} : PendingAction{};
        EXPECT_EQ(d.input.pending, set);
        d.ui.click("Set name", [&] { d.draw(); });  // an empty name too
        const PendingAction name = connected ? PendingAction{Action::SetName, 0} : PendingAction{};
        EXPECT_EQ(d.input.pending, name);
    }
}

// A passkey of 4321 is padded to six digits, "004321", and both fields keep their fixed widths.
TEST(BluetoothCard, PasskeyHasSixDigits) {
    RadioDraw d(Link::Usb);
    d.state->passkey = 4321;
    d.state->show_passkey = true;
    d.draw();
    EXPECT_TRUE(d.ui.has("004321"));
    EXPECT_EQ(d.item("##name").width(), NAME_FIELD_WIDTH);
    EXPECT_EQ(d.item("##passkey").width(), PASSKEY_FIELD_WIDTH);
}

struct ApCase {
    Link link;
    bool credentials;
    bool passkey;
    const char* text;
    bool new_enabled;
    bool usb_note;
};

TEST(WifiApCard, HintsLabelRowAndNewPassphrase) {
    // Copy label text needs both credentials and a passkey, the new passphrase button needs a USB
    // link, and OVER_USB_NOTE appears only over WiFi; credentials already read stay visible after
    // the link is gone.
    const ApCase cases[] = {
        {Link::None, false, false, "Connect to read the access point credentials.", false, false},
        {Link::Usb, false, false, "not read", true, false},
        {Link::Wifi, true, false, "needs the passkey too: connect over USB", false, true},
        {Link::Usb, true, false, "needs the passkey too: connect over USB", true, false},
        {Link::Usb, true, true, "network, passphrase and passkey, for the printer", true, false},
        {Link::None, true, true, "network, passphrase and passkey, for the printer", false, false},
    };
    for (const ApCase& c : cases) {
        RadioDraw d(c.link);
        d.wifi_card = true;
        if (c.credentials) d.state->credentials = Credentials{"ZV-AP", "pass word"};
        if (c.passkey) d.state->passkey = 123;
        d.draw();
        EXPECT_TRUE(d.ui.has(c.text)) << c.text;
        EXPECT_EQ(d.ui.has("Copy label text"), c.credentials && c.passkey) << c.text;
        EXPECT_EQ(d.item("New random passphrase").disabled, !c.new_enabled) << c.text;
        EXPECT_EQ(d.ui.has(OVER_USB_NOTE), c.usb_note) << c.text;
        d.ui.click("New random passphrase", [&] { d.draw(); });
        const PendingAction fresh =
            c.new_enabled ? PendingAction{Action::OpenConfirm, 0} : PendingAction{};
        EXPECT_EQ(d.input.pending, fresh);
    }
}

TEST(WifiApCard, OverUsbNoteWrapsBesideTheButtonInANarrowWindow) {
    RadioDraw d(Link::Wifi);
    d.wifi_card = true;
    // With the display 450 px wide, the note beside the button must wrap into more than one and a
    // half small-font lines, stay inside the right padding and keep its middle level with the
    // button's.
    ImGui::GetIO().DisplaySize.x = 450;
    d.draw();
    const SeenItem& button = d.item("New random passphrase");
    const SeenItem& note = d.item(OVER_USB_NOTE);
    EXPECT_GT(note.min.x, button.max.x);
    EXPECT_LE(note.max.x, 450 - ImGui::GetStyle().WindowPadding.x);
    EXPECT_GT(note.height(), 1.5f * text_size(d.ui.toolkit.fonts.small, "X").y);  // wrapped
    // Centred beside the button: its middle on the button's middle.
    EXPECT_NEAR(note.centre().y, button.centre().y, 1);
}

// Copying works without a link: the clipboard gets three lines with the passkey padded to six
// digits, while no action is recorded and the activity log stays empty.
TEST(WifiApCard, CopyLabelTextWithoutALink) {
    RadioDraw d(Link::None);
    d.wifi_card = true;
    d.state->credentials = Credentials{"ZV-AP", "pass word"};
    d.state->passkey = 4321;
    d.draw();
    EXPECT_TRUE(d.ui.has("ZV-AP"));
    EXPECT_FALSE(d.item("Copy label text").disabled);
    d.ui.click("Copy label text", [&] { d.draw(); });
    EXPECT_EQ(d.ui.clipboard, "SSID ZV-AP\nWiFi passphrase pass word\nBLE passkey 004321");
    EXPECT_EQ(d.input.pending, PendingAction{});
    EXPECT_TRUE(d.state->activity.empty());
}

}  // namespace
}  // namespace zorvik::config::ui::test
