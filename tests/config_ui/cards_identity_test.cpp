// The IDENTITY and MODE cards, drawn headless in a plain window.

#include "ui/cards_identity.hpp"

#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

// Builds an identity with fixed serial and firmware values; each byte of a firmware word is one
// version part, so 0x010004 is shown as ESP 1.0.4 and 0x020A01 as STM32 2.10.1, where 0x0A is 10.
Identity identity_with(std::uint32_t protocols, std::uint32_t vehicle_mv) {
    Identity id;
    id.serial = "ZV-000123";
    id.esp_fw = 0x010004;
    id.stm32_fw = 0x020A01;
    id.hw_rev = 0;
    id.protocols = protocols;
    id.vehicle_mv = vehicle_mv;
    return id;
}

// An empty identity stands for no successful read yet; connected and identity are set
// independently, so the card can be drawn with data but no link.
struct IdentityDraw {
    HeadlessUi ui;
    bool connected = false;
    bool refresh_requested = false;
    std::optional<Identity> identity;

    void draw() {
        ui.window_frame([&](const Ui& u) {
            identity_card(u, "IDENTITY", palette_of(u.visuals), connected, refresh_requested,
                          identity);
        });
    }
};

// Without a link the card shows IDENTITY_HINT and a disabled Refresh whose click is ignored; once
// connected but still without an identity, READING_HINT appears and Refresh records a request.
TEST(IdentityCard, HintAndRefreshFollowTheLink) {
    IdentityDraw d;
    d.draw();
    EXPECT_TRUE(d.ui.has(IDENTITY_HINT));
    ASSERT_TRUE(d.ui.has("Refresh"));
    EXPECT_TRUE(d.ui.find("Refresh")->disabled);
    d.ui.click("Refresh", [&] { d.draw(); });
    EXPECT_FALSE(d.refresh_requested);

    // Connected while no read has succeeded yet.
    d.connected = true;
    d.draw();
    EXPECT_TRUE(d.ui.has(READING_HINT));
    EXPECT_FALSE(d.ui.find("Refresh")->disabled);
    d.ui.click("Refresh", [&] { d.draw(); });
    EXPECT_TRUE(d.refresh_requested);
}

// Only the six low bits carry names: 0x3F yields all six in table order, 0x21 sets bits 0 and 5
// and yields the first and last names, and 0xFFFFFFC0, with every bit above bit 5 set, yields
// none.
TEST(IdentityCard, ProtocolNamesInTableOrder) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(protocol_names(0), V{});
    EXPECT_EQ(protocol_names(0xFFFFFFC0u), V{});
    EXPECT_EQ(protocol_names(0x21), (V{"CAN", "TP2.0 / KWP2000"}));
    EXPECT_EQ(protocol_names(0x3F),
              (V{"CAN", "CAN FD", "ISO 15765", "ISO 9141", "ISO 14230", "TP2.0 / KWP2000"}));
}

struct ProtocolCase {
    std::uint32_t mask;
    std::vector<std::string> pills;
};

// Each case draws one connected card and checks that the expected pills exist and each starts
// further right than the one before, with x starting at 0.
TEST(IdentityCard, ProtocolPillsLeftToRight) {
    const ProtocolCase cases[] = {
        {0, {"none reported"}},
        {0x40 | 0x80000000u, {"none reported"}},
        {0x21, {"CAN", "TP2.0 / KWP2000"}},
        {0x3F, {"CAN", "CAN FD", "ISO 15765", "ISO 9141", "ISO 14230", "TP2.0 / KWP2000"}},
    };
    for (const ProtocolCase& c : cases) {
        IdentityDraw d;
        d.connected = true;
        d.identity = identity_with(c.mask, 12600);
        d.draw();
        float x = 0;
        for (const std::string& pill : c.pills) {
            const SeenItem* item = d.ui.find(pill);
            ASSERT_NE(item, nullptr) << c.mask << " " << pill;
            EXPECT_GT(item->min.x, x) << pill;
            x = item->min.x;
        }
        EXPECT_EQ(d.ui.has("none reported"), c.pills.front() == "none reported") << c.mask;
        // ISO 9141 is bit 3, which of these masks only 0x3F sets.
        EXPECT_EQ(d.ui.has("ISO 9141"), c.mask == 0x3F) << c.mask;
    }
}

// The status dot expected beside a value: absent, in the ok colour or in the warn colour.
enum class Dot { None, Ok, Warn };

struct SupplyCase {
    std::uint32_t mv;
    const char* text;
    bool note;
    Dot dot;
};

// The colour of the status dot drawn between the value column's left edge and `text`.
std::vector<ImU32> dot_colours(const HeadlessUi& ui, const SeenItem& text) {
    // The left edge of the serial value marks the start of the value column; without a serial on
    // screen there is nowhere to search, and no colours are returned.
    const SeenItem* serial = ui.find("ZV-000123");
    if (serial == nullptr) return {};
    // The searched box spans from the column's left edge to one pixel before the text and covers
    // the text's height, so only shapes drawn beside the value count.
    return ui.shape_colours(ImVec2(serial->min.x, text.min.y), ImVec2(text.min.x - 1, text.max.y));
}

// The warning depends on the raw millivolts and not on the rounded text: 5999 mV and 6000 mV both
// read "6.0 V", but only 5999 gets the warn dot and CAN_OFF_NOTE; 0 mV reads "not read" in the
// weak colour with no dot.
TEST(IdentityCard, VehicleSupplyTextDotAndNote) {
    const SupplyCase cases[] = {
        {0, "not read", false, Dot::None},
        {5999, "6.0 V", true, Dot::Warn},
        {6000, "6.0 V", false, Dot::Ok},
        {12600, "12.6 V", false, Dot::Ok},
    };
    for (const SupplyCase& c : cases) {
        IdentityDraw d;
        // Protocol mask 1 is CAN alone, so only the supply value changes between cases.
        d.identity = identity_with(1, c.mv);
        d.draw();
        const Visuals& visuals = d.ui.toolkit.look().visuals;
        const Palette palette = palette_of(visuals);
        const SeenItem* text = d.ui.find(c.text);
        ASSERT_NE(text, nullptr) << c.mv;
        EXPECT_EQ(d.ui.has(CAN_OFF_NOTE), c.note) << c.mv;
        using C = std::vector<ImU32>;
        switch (c.dot) {
            case Dot::None:
                EXPECT_EQ(d.ui.text_colours(*text), C{palette.weak}) << c.mv;
                EXPECT_EQ(dot_colours(d.ui, *text), C{}) << c.mv;
                break;
            case Dot::Ok:
            case Dot::Warn:
                EXPECT_EQ(d.ui.text_colours(*text), C{visuals.noninteractive.text}) << c.mv;
                EXPECT_EQ(dot_colours(d.ui, *text), C{c.dot == Dot::Ok ? palette.ok : palette.warn})
                    << c.mv;
                break;
        }
        if (c.note) {
            EXPECT_EQ(d.ui.text_colours(*d.ui.find(CAN_OFF_NOTE)), C{palette.warn});
        }
    }
}

// Checks the weak hint with no identity, then the provisioning row both ways: the factory passkey
// text and dot in the warn colour, the provisioned text in normal text colour with an ok dot, and
// the "Provisioning" label weak throughout.
TEST(IdentityCard, ProvisioningAndHintColours) {
    IdentityDraw d;
    d.draw();
    const Visuals& visuals = d.ui.toolkit.look().visuals;
    const Palette palette = palette_of(visuals);
    using C = std::vector<ImU32>;
    EXPECT_EQ(d.ui.text_colours(*d.ui.find(IDENTITY_HINT)), C{palette.weak});

    d.identity = identity_with(1, 12600);
    d.identity->factory_passkey = true;
    d.draw();
    const SeenItem* factory = d.ui.find(FACTORY_PASSKEY_TEXT);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(d.ui.text_colours(*factory), C{palette.warn});
    EXPECT_EQ(dot_colours(d.ui, *factory), C{palette.warn});
    EXPECT_EQ(d.ui.text_colours(*d.ui.find("Provisioning")), C{palette.weak});

    d.identity->factory_passkey = false;
    d.draw();
    const SeenItem* provisioned = d.ui.find(PROVISIONED_TEXT);
    ASSERT_NE(provisioned, nullptr);
    EXPECT_EQ(d.ui.text_colours(*provisioned), C{visuals.noninteractive.text});
    EXPECT_EQ(dot_colours(d.ui, *provisioned), C{palette.ok});
}

// The grid is drawn from the identity alone: connected stays false, yet every label and value
// appears and the hint does not.
TEST(IdentityCard, GridShowsTheIdentityWithoutALink) {
    IdentityDraw d;
    d.identity = identity_with(1, 0);
    d.identity->factory_passkey = true;
    d.draw();
    EXPECT_FALSE(d.ui.has(IDENTITY_HINT));
    for (const char* text : {"Serial", "Firmware", "Protocols", "Vehicle supply", "Provisioning",
                             "ZV-000123", "ESP 1.0.4", "STM32 2.10.1", "hw rev 0"}) {
        EXPECT_TRUE(d.ui.has(text)) << text;
    }
    EXPECT_TRUE(d.ui.has(FACTORY_PASSKEY_TEXT));
    // Labels in one column at least 100 wide, values 18 to the right of it.
    const SeenItem* serial = d.ui.find("Serial");
    const SeenItem* box = d.ui.find("ZV-000123");
    EXPECT_FLOAT_EQ(d.ui.find("Provisioning")->min.x, serial->min.x);
    EXPECT_GE(box->min.x - serial->min.x, 100 + 18);
    // The label and its value sit on one row, their vertical centres within 1 px.
    EXPECT_NEAR(serial->centre().y, box->centre().y, 1);

    d.identity->factory_passkey = false;
    d.draw();
    EXPECT_TRUE(d.ui.has(PROVISIONED_TEXT));
    EXPECT_FALSE(d.ui.has(FACTORY_PASSKEY_TEXT));
}

// Defaults to a connected device in WiFi mode; input is cleared every frame so pending shows only
// the latest frame's action.
struct ModeDraw {
    HeadlessUi ui;
    bool connected = true;
    bool wifi_mode = true;
    FrameInput input;

    void draw() {
        input = {};
        ui.window_frame([&](const Ui& u) {
            mode_card(u, "MODE", palette_of(u.visuals), connected, wifi_mode, input);
        });
    }
};

struct ModeCase {
    bool connected;
    bool wifi_mode;
    const char* click;
    PendingAction recorded;
};

// Clicking the option that differs from the current mode records SetMode, with 0 for USB and 1 for
// WiFi; clicking the current option records nothing, and without a link both options are disabled.
TEST(ModeCard, OnlyTheOtherOptionRecordsSetMode) {
    const PendingAction none{};
    const ModeCase cases[] = {
        {true, true, "USB mode", {Action::SetMode, 0}},
        {true, true, "WiFi mode", none},
        {true, false, "WiFi mode", {Action::SetMode, 1}},
        {true, false, "USB mode", none},
        {false, true, "USB mode", none},
    };
    for (const ModeCase& c : cases) {
        ModeDraw d;
        d.connected = c.connected;
        d.wifi_mode = c.wifi_mode;
        d.draw();
        EXPECT_EQ(d.ui.find("WiFi mode")->disabled, !c.connected);
        EXPECT_EQ(d.ui.find("USB mode")->disabled, !c.connected);
        d.ui.click(c.click, [&] { d.draw(); });
        EXPECT_EQ(d.input.pending, c.recorded) << c.click << " wifi_mode " << c.wifi_mode;
    }
}

TEST(ModeCard, TwoEqualColumnsOf30PxOptions) {
    ModeDraw d;
    d.draw();
    const SeenItem* wifi = d.ui.find("WiFi mode");
    const SeenItem* usb = d.ui.find("USB mode");
    EXPECT_FLOAT_EQ(wifi->height(), 30);
    EXPECT_FLOAT_EQ(usb->height(), 30);
    // The two options split the row into equal widths at the same height, WiFi to the left, with
    // the note starting in the USB column below the buttons' tops.
    EXPECT_FLOAT_EQ(wifi->width(), usb->width());
    EXPECT_FLOAT_EQ(wifi->min.y, usb->min.y);
    EXPECT_LT(wifi->max.x, usb->min.x);
    const SeenItem* note = d.ui.find("J2534 over USB only; the access point stays up for this app");
    ASSERT_NE(note, nullptr);
    EXPECT_GE(note->min.x, usb->min.x);
    EXPECT_GT(note->min.y, usb->min.y);
}

// With wifi_mode defaulting to true, the WiFi option is the selected one, and in the dark and the
// light theme alike its text must take the selection stroke colour while USB keeps the normal text
// colour.
TEST(ModeCard, SelectedOptionTextTakesTheSelectionStrokeInBothThemes) {
    for (ThemePreference theme : {ThemePreference::Dark, ThemePreference::Light}) {
        ModeDraw d;
        d.ui.toolkit.theme_preference = theme;
        d.draw();
        const Visuals& v = d.ui.toolkit.look().visuals;
        using C = std::vector<ImU32>;
        EXPECT_EQ(d.ui.text_colours(*d.ui.find("WiFi mode")), C{v.selection_stroke});
        EXPECT_EQ(d.ui.text_colours(*d.ui.find("USB mode")), C{v.noninteractive.text});
    }
}

}  // namespace
}  // namespace zorvik::config::ui::test
