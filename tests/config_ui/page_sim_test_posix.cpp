// The whole page against the simulated unit, in-process: every click goes through the drawn
// buttons, the recorded action runs at the end of the frame and talks to the unit over TCP
// (the WiFi path) or over its pseudo-terminal (the USB path).

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sim_servers.hpp"
#include "ui/cards_apps.hpp"
#include "ui/cards_identity.hpp"
#include "ui/cards_radio.hpp"
#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

class PageSim : public ::testing::Test, protected zorvik::test::SimServers {
protected:
    void SetUp() override {
        start_servers();
        // Tall enough for the whole page: nothing below the fold to scroll to.
        ImGui::GetIO().DisplaySize = ImVec2(FIRST_WIDTH, 1400);
    }

    std::unique_ptr<AppState> page(std::vector<UsbCandidate> ports = {}) {
        auto state = headless_app_state(ui, std::move(ports));
        state->openers = system_link_openers();
        return state;
    }
    void frame(AppState& state) { ui.page_frame(state); }
    void click(AppState& state, std::string_view label) {
        ui.click(label, [&] { frame(state); });
    }
    static std::string log(const AppState& state) {
        return fmt::format("{}", fmt::join(state.activity, " | "));
    }

    HeadlessUi ui;
};

TEST_F(PageSim, OverWifiConnectRefreshModeAndDisconnect) {
    auto state = page();
    state->wifi_target = tcp->address();
    frame(*state);
    click(*state, "Connect");
    ASSERT_TRUE(state->connected()) << log(*state);
    frame(*state);
    EXPECT_TRUE(ui.has(fmt::format("Connected over WiFi  \u00b7  {}", tcp->address())));
    EXPECT_TRUE(ui.has("Disconnect"));
    // What the connect read, on the cards.
    const sim::UnitState read = unit.state();
    EXPECT_TRUE(ui.has("ZV24A00123")) << log(*state);
    EXPECT_TRUE(ui.has("12.6 V"));
    EXPECT_TRUE(ui.has(read.ssid));
    EXPECT_TRUE(ui.has("readable over USB only"));
    EXPECT_TRUE(ui.has("needs the passkey too: connect over USB"));
    EXPECT_TRUE(ui.has(OVER_USB_NOTE));
    EXPECT_TRUE(ui.find("New random passphrase")->disabled);
    EXPECT_FALSE(ui.find("Factory reset\u2026")->disabled);

    // "Refresh" becomes the refresh action: the page reads the unit again.
    unit.update([](sim::UnitState& u) {
        u.vbatt_mv = 5400;
        u.ssid = "ZORVIK-RENAMED";
    });
    click(*state, "Refresh");
    frame(*state);
    EXPECT_TRUE(ui.has("5.4 V")) << log(*state);
    EXPECT_TRUE(ui.has(CAN_OFF_NOTE));
    EXPECT_TRUE(ui.has("ZORVIK-RENAMED"));

    // A mode option sets the unit's mode; the selection follows what the unit took.
    click(*state, "USB mode");
    EXPECT_EQ(unit.state().mode, sim::Mode::Usb) << log(*state);
    EXPECT_FALSE(state->wifi_mode);

    // "Factory reset…" only opens the confirmation; Cancel sends nothing.
    const std::size_t requests = unit.requests().size();
    click(*state, "Factory reset\u2026");
    frame(*state);
    ASSERT_TRUE(ui.has("Cancel"));
    click(*state, "Cancel");
    EXPECT_EQ(unit.requests().size(), requests);

    click(*state, "Disconnect");
    frame(*state);
    EXPECT_FALSE(state->connected());
    EXPECT_TRUE(ui.has(IDENTITY_HINT));
    EXPECT_TRUE(ui.has("Connect"));
    EXPECT_TRUE(ui.find("Factory reset\u2026")->disabled);
}

TEST_F(PageSim, OverUsbThePasskeyIsReadDrawnAndCopied) {
    auto state = page({{pty->slave_path(), "ZV24A00123", true}});
    frame(*state);
    click(*state, "Connect");
    ASSERT_TRUE(state->usb_connected()) << log(*state);
    frame(*state);
    ASSERT_TRUE(ui.has("Copy label text")) << log(*state);
    EXPECT_FALSE(ui.find("Random")->disabled);
    EXPECT_FALSE(ui.find("New random passphrase")->disabled);
    EXPECT_FALSE(ui.has(OVER_USB_NOTE));

    // "Random", then "Continue" in the confirmation: the unit draws a new passkey, shown in clear.
    click(*state, "Random");
    frame(*state);
    click(*state, "Continue");
    frame(*state);
    const sim::UnitState drawn = unit.state();
    EXPECT_FALSE(drawn.factory_passkey) << log(*state);
    EXPECT_TRUE(ui.has(fmt::format("{:06}", drawn.passkey))) << log(*state);

    click(*state, "Copy label text");
    EXPECT_EQ(ui.clipboard, fmt::format("SSID {}\nWiFi passphrase {}\nBLE passkey {:06}", drawn.ssid,
                                        drawn.passphrase, drawn.passkey));

    // A typed name goes to the unit with "Set name".
    state->name_entry = "Bay 3 Dongle";
    click(*state, "Set name");
    EXPECT_EQ(unit.state().ble_name, "Bay 3 Dongle") << log(*state);
}

}  // namespace
}  // namespace zorvik::config::ui::test
