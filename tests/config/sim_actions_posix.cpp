// Every action and confirmation against the simulated unit, in-process: over TCP as the WiFi
// path and over its pseudo-terminal as the USB path (discovery hands out the pty as a USB
// port).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "actions.hpp"
#include "config_harness.hpp"
#include "confirmations.hpp"
#include "device_ops.hpp"
#include "sim_servers.hpp"

namespace zorvik::config::test {
namespace {

using namespace std::chrono_literals;
namespace cmd = sim::cmd;
using Clock = std::chrono::steady_clock;

// This is the line after a factory reset over WiFi; USB_RESET_LINE is the line after one over USB.
const std::string TCP_RESET_LINE =
    "factory reset done: the access point restarted with a new random passphrase, so this link is gone; connect "
    "over USB to read the new passphrase and passkey for the label";
const std::string USB_RESET_LINE =
    "factory reset: default name, WiFi mode, phones forgotten; a new random passkey and a new random access point "
    "passphrase are in force (every WiFi client has to rejoin) - read both here";

// SimServers supplies the simulated unit, its TCP server and its pseudo-terminal. SetUp starts
// them before it builds the AppState.
class ConfigSim : public ::testing::Test, protected zorvik::test::SimServers {
protected:
    void SetUp() override {
        start_servers();
        // Discovery reads the ports member each time it runs, so a test can change the list before
        // a Rescan.
        state = std::make_unique<AppState>([this] { return ports; });
    }

    // The frame of a click on the DEVICE card.
    void click(Action action, std::uint8_t payload = 0) {
        FrameInput frame;
        frame.record(action, payload);
        run_frame_action(*state, frame);
    }
    // The confirmation goes through the real window: opened with the kind's value, checked open,
    // confirmed, and checked closed.
    void confirm(ConfirmKind kind) {
        click(Action::OpenConfirm, static_cast<std::uint8_t>(kind));
        ASSERT_TRUE(confirmation_open(*state));
        settle_confirmation(*state, true, false);
        EXPECT_FALSE(confirmation_open(*state));
    }

    // The pty shows up as a USB port after a rescan, and is chosen.
    void choose_usb() {
        // The pty slave path is offered with the serial ZV24A00123. Rescan picks it up, and index
        // 0 selects it.
        ports = {{pty->slave_path(), "ZV24A00123", true}};
        click(Action::Rescan);
        state->selected_device = 0;
    }
    void choose_wifi() {
        // A selection one past the USB list means the WiFi target, which is set to the TCP
        // server's address.
        state->selected_device = state->usb_devices.size();
        state->wifi_target = tcp->address();
    }
    void connect_usb() {
        choose_usb();
        click(Action::Connect);
        ASSERT_TRUE(state->usb_connected()) << log();
    }
    void connect_wifi() {
        choose_wifi();
        click(Action::Connect);
        ASSERT_TRUE(state->connected() && state->link_is_wifi) << log();
    }

    // log joins the activity lines for failure messages. take_log empties the log and returns what
    // it held.
    std::string log() const { return fmt::format("{}", fmt::join(state->activity, " | ")); }
    Lines take_log() { return std::exchange(state->activity, {}); }

    // Requests recorded by the unit are filtered by link kind here, and by command in requests_of.
    std::vector<std::uint8_t> commands(sim::LinkKind link) const {
        std::vector<std::uint8_t> out;
        for (const auto& r : unit.requests()) {
            if (r.link == link) out.push_back(r.command);
        }
        return out;
    }
    std::vector<sim::RequestRecord> requests_of(std::uint8_t command) const {
        std::vector<sim::RequestRecord> out;
        for (const auto& r : unit.requests()) {
            if (r.command == command) out.push_back(r);
        }
        return out;
    }

    std::vector<UsbCandidate> ports;  // the servers outlive the state's link
    // state is declared after ports and after the SimServers base, so it is destroyed first and
    // its link closes while the servers still run.
    std::unique_ptr<AppState> state;
};

// A USB connect pings, logs one line naming the path, then refreshes. The serial link therefore
// sees PING followed by REFRESH_COMMANDS, all on channel 0 with empty payloads.
TEST_F(ConfigSim, UsbConnectReadsEverything) {
    connect_usb();
    EXPECT_EQ(state->activity, Lines{fmt::format("connected over USB ({})", pty->slave_path())});
    EXPECT_EQ(state->link_name, pty->slave_path());
    EXPECT_FALSE(state->link_is_wifi);
    ASSERT_TRUE(state->identity);
    EXPECT_EQ(*state->identity, (Identity{"ZV24A00123", 0x010004, 0x02000A, 0x3F, 12600, true, 3}));
    EXPECT_TRUE(state->wifi_mode);
    EXPECT_EQ(state->credentials, (Credentials{"ZORVIK-A00123", "vantrel-7Q4M92XK"}));
    EXPECT_EQ(state->passkey, 482960u);
    // The simulated unit reports firmware 0x010004, the first that is asked for the passkey.
    EXPECT_TRUE(state->fw_passkey_ok());

    std::vector<std::uint8_t> expected{cmd::PING};
    expected.insert(expected.end(), REFRESH_COMMANDS.begin(), REFRESH_COMMANDS.end());
    EXPECT_EQ(commands(sim::LinkKind::Serial), expected);
    for (const auto& r : unit.requests()) {
        EXPECT_EQ(r.channel, 0);
        EXPECT_TRUE(r.payload.empty());
    }
}

// The target is given with spaces around it. The logged address and link_name show that they are
// trimmed, and over TCP the passkey is not read.
TEST_F(ConfigSim, WifiConnectReadsAllButThePasskey) {
    choose_wifi();
    state->wifi_target = " " + tcp->address() + " ";
    click(Action::Connect);
    EXPECT_EQ(state->activity, Lines{fmt::format("connected over WiFi ({})", tcp->address())});
    EXPECT_TRUE(state->connected());
    EXPECT_FALSE(state->usb_connected());
    EXPECT_EQ(state->link_name, tcp->address());
    EXPECT_TRUE(state->identity);
    EXPECT_TRUE(state->credentials);
    EXPECT_FALSE(state->passkey);
    EXPECT_EQ(commands(sim::LinkKind::Tcp),
              (std::vector<std::uint8_t>{cmd::PING, cmd::GET_VERSION, cmd::GET_SERIAL, cmd::GET_STATUS,
                                         cmd::READ_VBATT, cmd::MODE, cmd::GET_CREDENTIALS}));
}

// With esp firmware 0x010003, the USB connect logs only its connect line and sends no GET_PASSKEY.
TEST_F(ConfigSim, OldFirmwareIsNotAskedForThePasskey) {
    unit.update([](sim::UnitState& u) { u.identity.esp_fw = 0x010003; });
    connect_usb();
    EXPECT_EQ(take_log().size(), 1u);
    EXPECT_FALSE(state->passkey);
    EXPECT_FALSE(state->fw_passkey_ok());
    EXPECT_TRUE(requests_of(cmd::GET_PASSKEY).empty());
}

// Connecting while connected disconnects first, so "disconnected" sits between the two connect
// lines. The loop waits up to 2 s for the TCP server to see its client leave.
TEST_F(ConfigSim, ConnectWhileConnectedDisconnectsFirst) {
    connect_wifi();
    connect_usb();
    EXPECT_EQ(state->activity, (Lines{fmt::format("connected over WiFi ({})", tcp->address()), "disconnected",
                                      fmt::format("connected over USB ({})", pty->slave_path())}));
    // The unit saw the TCP link go.
    const auto deadline = Clock::now() + 2s;
    while (tcp->connected() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(tcp->connected());

    click(Action::Disconnect);
    EXPECT_EQ(state->activity.back(), "disconnected");
    EXPECT_FALSE(state->connected());
    EXPECT_FALSE(state->identity);
    // After the disconnect, link_name still holds the last link's path.
    EXPECT_EQ(state->link_name, pty->slave_path());
}

// An unanswered ping makes the connect wait at least 1.4 s. No link is kept, yet link_name and
// link_is_wifi are set, and only the ping went out.
TEST_F(ConfigSim, APingWithoutAnswer) {
    unit.script(cmd::PING).no_answer();
    choose_wifi();
    const auto start = Clock::now();
    click(Action::Connect);
    const auto took = Clock::now() - start;
    EXPECT_EQ(state->activity, Lines{fmt::format("{} did not answer a ping: no answer", tcp->address())});
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 6000ms);
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->link_name, tcp->address());
    EXPECT_TRUE(state->link_is_wifi);
    EXPECT_EQ(commands(sim::LinkKind::Tcp), std::vector<std::uint8_t>{cmd::PING});
}

// A refused ping is worded like any request failure, and no link is kept.
TEST_F(ConfigSim, APingRefused) {
    unit.script(cmd::PING).status(sim::status::DEVICE_IN_USE);
    choose_usb();
    click(Action::Connect);
    EXPECT_EQ(state->activity,
              Lines{fmt::format("{} did not answer a ping: device refused: device in use", pty->slave_path())});
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->link_name, pty->slave_path());
    EXPECT_FALSE(state->link_is_wifi);
}

// The server inside the block is gone by the time of the connect, so nothing listens at its
// address. Unlike a ping failure, this failed open leaves link_name empty.
TEST_F(ConfigSim, NothingListening) {
    std::string address;
    {
        sim::SimCore other;
        auto gone = sim::TcpServer::start(other, "127.0.0.1", 0);
        ASSERT_TRUE(gone) << gone.error();
        address = (*gone)->address();
    }
    state->wifi_target = address;
    click(Action::Connect);
    ASSERT_EQ(state->activity.size(), 1u);
    const std::string& line = state->activity[0];
    EXPECT_TRUE(line.starts_with(address + ": ")) << line;
    EXPECT_TRUE(line.ends_with(" (os error 111) - is this PC on the device's access point?")) << line;
    EXPECT_FALSE(state->connected());
    EXPECT_EQ(state->link_name, "");
}

// A path that cannot be opened logs a single line that starts with the path.
TEST_F(ConfigSim, PortThatCannotBeOpened) {
    ports = {{"/dev/zorvik-no-such-port", std::nullopt, true}};
    click(Action::Rescan);
    click(Action::Connect);
    ASSERT_EQ(state->activity.size(), 1u);
    EXPECT_TRUE(state->activity[0].starts_with("/dev/zorvik-no-such-port: ")) << state->activity[0];
    EXPECT_FALSE(state->connected());
}

// refresh_requested together with after_identity_card runs a refresh as the identity card does.
// Three readings fail here, and over WiFi no passkey line is added.
TEST_F(ConfigSim, RefreshFailureWordings) {
    connect_wifi();
    const Identity first = *state->identity;
    take_log();

    unit.script(cmd::GET_STATUS).status(3);
    unit.script(cmd::MODE).status(sim::status::DEVICE_IN_USE);
    unit.script(cmd::GET_CREDENTIALS).data(std::vector<std::uint8_t>(95, 'x'));
    FrameInput frame;
    frame.refresh_requested = true;
    frame.after_identity_card();
    run_frame_action(*state, frame);
    EXPECT_EQ(state->activity, (Lines{"identity: device refused: status 0x03", "mode: device refused: device in use",
                                      "credentials: short reply"}));
    EXPECT_EQ(state->identity, first);

    // A version reply one byte short.
    std::vector<std::uint8_t> fifteen(16, 0);
    fifteen.pop_back();
    unit.script(cmd::GET_VERSION).data(fifteen);
    unit.script(cmd::READ_VBATT).data({1, 2, 3});
    take_log();
    click(Action::Refresh);
    EXPECT_EQ(state->activity, Lines{"identity: short reply"});
    EXPECT_EQ(state->identity, first);

    // A supply reply of three bytes is read as 0, silently.
    unit.script(cmd::READ_VBATT).data({1, 2, 3});
    take_log();
    click(Action::Refresh);
    EXPECT_TRUE(state->activity.empty()) << log();
    EXPECT_EQ(state->identity->vehicle_mv, 0u);
}

TEST_F(ConfigSim, SerialTextWithInnerAndTrailingNuls) {
    // The unit's serial has an inner NUL; its padding NULs are dropped while the inner one stays.
    unit.update([](sim::UnitState& u) { u.identity.serial = std::string("ZV\0" "7", 4); });
    connect_usb();
    EXPECT_EQ(state->identity->serial, std::string("ZV\0" "7", 4));  // the padding NULs are gone
    unit.update([](sim::UnitState& u) { u.identity.serial.clear(); });
    click(Action::Refresh);
    EXPECT_EQ(state->identity->serial, "");
}

// The app only learns of the closed link on the next refresh. Every read fails on the latched
// error, yet the link is held, and the next Connect disconnects it before opening a fresh one.
TEST_F(ConfigSim, TheUnitClosingTheLinkIsLatched) {
    connect_wifi();
    take_log();
    unit.close_link();
    const auto deadline = Clock::now() + 2s;
    while (tcp->connected() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    click(Action::Refresh);
    const std::string closed = "link: the device closed the connection";
    EXPECT_EQ(state->activity, (Lines{"identity: " + closed, "mode: " + closed, "credentials: " + closed}));
    EXPECT_TRUE(state->connected());  // still held until the user disconnects

    take_log();
    click(Action::Connect);
    EXPECT_EQ(state->activity, (Lines{"disconnected", fmt::format("connected over WiFi ({})", tcp->address())}));
}

// Payload 0 is USB mode and 1 is WiFi, sent as the one-byte MODE payload. wifi_mode changes only
// on success, and a refresh reads the mode back from the unit.
TEST_F(ConfigSim, SetMode) {
    connect_wifi();
    take_log();
    click(Action::SetMode, 0);
    EXPECT_EQ(state->activity, Lines{"USB mode: the bus is the cable's; the access point stays up for this app"});
    EXPECT_FALSE(state->wifi_mode);
    EXPECT_EQ(unit.state().mode, sim::Mode::Usb);
    EXPECT_EQ(requests_of(cmd::MODE).back().payload, std::vector<std::uint8_t>{0});

    click(Action::SetMode, 1);
    EXPECT_EQ(state->activity.back(), "WiFi mode: a J2534 client on the access point may drive the bus");
    EXPECT_EQ(unit.state().mode, sim::Mode::Wifi);
    EXPECT_TRUE(state->wifi_mode);

    unit.script(cmd::MODE).status(sim::status::FAILED);
    click(Action::SetMode, 0);
    EXPECT_EQ(state->activity.back(), "mode: device refused: failed");
    EXPECT_TRUE(state->wifi_mode);
    // A refresh reads the mode back.
    unit.update([](sim::UnitState& u) { u.mode = sim::Mode::Usb; });
    click(Action::Refresh);
    EXPECT_FALSE(state->wifi_mode);
}

// The name is trimmed before it is sent, while name_entry keeps what was typed. A tab is refused
// by the unit. 32 characters fail the local check, so no request goes out.
TEST_F(ConfigSim, SetName) {
    connect_usb();
    take_log();
    state->name_entry = "  Van 3  ";
    click(Action::SetName);
    EXPECT_EQ(state->activity, Lines{"named \"Van 3\"; phones see it from the next power-up"});
    EXPECT_EQ(unit.state().ble_name, "Van 3");
    EXPECT_EQ(state->name_entry, "  Van 3  ");

    // ASCII, but not printable: the unit refuses it.
    state->name_entry = "Van\t3";
    click(Action::SetName);
    EXPECT_EQ(state->activity.back(), "name: device refused: invalid message");
    EXPECT_EQ(unit.state().ble_name, "Van 3");

    const std::size_t sent = requests_of(cmd::SET_NAME).size();
    state->name_entry = std::string(32, 'n');
    click(Action::SetName);
    EXPECT_EQ(state->activity.back(), "the name is 1..31 ASCII characters");
    EXPECT_EQ(requests_of(cmd::SET_NAME).size(), sent);
}

// "000042" is sent as the u32 42, low byte first. Over USB the passkey is read back, the entry is
// cleared, and factory_passkey turns false.
TEST_F(ConfigSim, SetPasskeyOverUsbReadsItBack) {
    connect_usb();
    take_log();
    state->passkey_entry = "000042";
    click(Action::SetPasskey);
    EXPECT_EQ(state->activity, Lines{"passkey set; the device forgot every phone and took a new BLE address"});
    EXPECT_EQ(requests_of(cmd::PASSKEY).back().payload, (std::vector<std::uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ(unit.state().passkey, 42u);
    EXPECT_EQ(state->passkey, 42u);
    EXPECT_EQ(state->passkey_entry, "");
    EXPECT_FALSE(state->identity->factory_passkey);

    // The factory default is never sent.
    state->passkey_entry = "482960";
    click(Action::SetPasskey);
    EXPECT_EQ(state->activity.back(), "that is the factory default; the device refuses it");
    EXPECT_EQ(requests_of(cmd::PASSKEY).size(), 1u);
    EXPECT_EQ(state->passkey_entry, "482960");

    // A refusal keeps both the typed entry and the unit's previous passkey.
    unit.script(cmd::PASSKEY).status(sim::status::DEVICE_IN_USE);
    state->passkey_entry = "123456";
    click(Action::SetPasskey);
    EXPECT_EQ(state->activity.back(), "passkey: device refused: device in use");
    EXPECT_EQ(state->passkey_entry, "123456");
    EXPECT_EQ(unit.state().passkey, 42u);
}

// Over WiFi the same set succeeds, but the passkey cannot be read back. state.passkey stays empty
// and no GET_PASSKEY goes out.
TEST_F(ConfigSim, SetPasskeyOverWifiCannotReadItBack) {
    connect_wifi();
    take_log();
    state->passkey_entry = "135790";
    click(Action::SetPasskey);
    EXPECT_EQ(state->activity, Lines{"passkey set; the device forgot every phone and took a new BLE address"});
    EXPECT_EQ(unit.state().passkey, 135790u);
    EXPECT_FALSE(state->passkey);
    EXPECT_TRUE(requests_of(cmd::GET_PASSKEY).empty());
}

TEST_F(ConfigSim, NewPassphrase) {
    connect_usb();
    take_log();
    const std::string old = state->credentials->passphrase;
    confirm(ConfirmKind::NewPassphrase);
    EXPECT_EQ(state->activity, Lines{"new passphrase in force; every WiFi client has to rejoin - update the label"});
    EXPECT_NE(state->credentials->passphrase, old);
    EXPECT_EQ(state->credentials->passphrase, unit.state().passphrase);
    EXPECT_EQ(state->credentials->ssid, "ZORVIK-A00123");
    EXPECT_TRUE(state->show_passphrase);

    // The reply is cut so that its data falls one byte short of the 96-byte credentials field.
    unit.script(cmd::NEW_PASSPHRASE).truncate(4 + 95);
    confirm(ConfirmKind::NewPassphrase);
    EXPECT_EQ(state->activity.back(), "passphrase: short reply");
}

// A random passkey is a PASSKEY request with an empty payload, where a set passkey carries four
// bytes. The value read back is the unit's new one.
TEST_F(ConfigSim, RandomPasskey) {
    connect_usb();
    take_log();
    confirm(ConfirmKind::RandomPasskey);
    EXPECT_EQ(state->activity,
              Lines{"new random passkey in force; every paired phone pairs again with it - update the label"});
    EXPECT_EQ(state->passkey, unit.state().passkey);
    EXPECT_NE(state->passkey, 482960u);
    EXPECT_TRUE(state->show_passkey);
    EXPECT_TRUE(requests_of(cmd::PASSKEY).back().payload.empty());

    unit.script(cmd::PASSKEY).data({1, 2, 3});
    confirm(ConfirmKind::RandomPasskey);
    EXPECT_EQ(state->activity.back(), "passkey: short reply");
}

// Cancel closes the window without sending a single request.
TEST_F(ConfigSim, CancelSendsNothing) {
    connect_usb();
    const std::size_t before = unit.requests().size();
    click(Action::OpenConfirm, static_cast<std::uint8_t>(ConfirmKind::FactoryReset));
    settle_confirmation(*state, false, true);
    EXPECT_FALSE(confirmation_open(*state));
    EXPECT_EQ(unit.requests().size(), before);
}

// A name set over WiFi is undone by the reset, which also drops the link. Reconnecting over USB
// then reads the new passphrase and passkey.
TEST_F(ConfigSim, FactoryResetOverWifiThenUsb) {
    connect_wifi();
    state->name_entry = "Workshop";
    click(Action::SetName);
    take_log();

    confirm(ConfirmKind::FactoryReset);
    EXPECT_EQ(state->activity, (Lines{TCP_RESET_LINE, "disconnected"}));
    EXPECT_FALSE(state->connected());
    EXPECT_FALSE(state->credentials);
    EXPECT_EQ(unit.state().ble_name, sim::DEFAULT_BLE_NAME);

    // The new secrets are read over the cable.
    take_log();
    connect_usb();
    EXPECT_EQ(state->activity, Lines{fmt::format("connected over USB ({})", pty->slave_path())});
    const sim::UnitState after = unit.state();
    EXPECT_EQ(state->credentials->passphrase, after.passphrase);
    EXPECT_NE(after.passphrase, "vantrel-7Q4M92XK");
    EXPECT_EQ(state->passkey, after.passkey);
    EXPECT_FALSE(state->identity->factory_passkey);
}

// The USB mode set beforehand is reset to WiFi, and the refresh after the reset picks up mode,
// passkey and passphrase. A failed reset logs the refusal and keeps the link.
TEST_F(ConfigSim, FactoryResetOverUsbRefreshes) {
    connect_usb();
    click(Action::SetMode, 0);
    take_log();
    confirm(ConfirmKind::FactoryReset);
    EXPECT_EQ(state->activity, Lines{USB_RESET_LINE});
    EXPECT_TRUE(state->usb_connected());
    const sim::UnitState after = unit.state();
    EXPECT_EQ(after.mode, sim::Mode::Wifi);
    EXPECT_TRUE(state->wifi_mode);
    EXPECT_EQ(state->passkey, after.passkey);
    EXPECT_EQ(state->credentials->passphrase, after.passphrase);
    const auto resets = requests_of(cmd::FACTORY_RESET);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].link, sim::LinkKind::Serial);

    unit.script(cmd::FACTORY_RESET).status(sim::status::FAILED);
    confirm(ConfirmKind::FactoryReset);
    EXPECT_EQ(state->activity.back(), "factory reset: device refused: failed");
    EXPECT_TRUE(state->connected());
}

}  // namespace
}  // namespace zorvik::config::test
