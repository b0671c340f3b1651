// The actions and the frame's choice of one, against a scripted unit.
#include <gtest/gtest.h>

#include "actions.hpp"
#include "config_harness.hpp"
#include "device_ops.hpp"

namespace zorvik::config::test {
namespace {

// The frame keeps one pending action, and each record overwrites the one before it, so the last
// click drawn in a frame wins; a fresh frame starts at None with argument 0.
TEST(ConfigFrame, ALaterClickReplacesAnEarlierOne) {
    FrameInput frame;
    EXPECT_EQ(frame.pending, (PendingAction{Action::None, 0}));
    frame.record(Action::Connect);
    frame.record(Action::Rescan);
    EXPECT_EQ(frame.pending, (PendingAction{Action::Rescan, 0}));

    // "Refresh" of the IDENTITY card, then a mode option of the MODE card below it.
    FrameInput refresh_then_mode;
    // after_identity_card turns a set refresh_requested into a pending Refresh at that point in
    // the frame, so a record made after it, from the MODE card below, still overwrites it.
    refresh_then_mode.refresh_requested = true;
    refresh_then_mode.after_identity_card();
    EXPECT_EQ(refresh_then_mode.pending, (PendingAction{Action::Refresh, 0}));
    refresh_then_mode.record(Action::SetMode, 0);
    EXPECT_EQ(refresh_then_mode.pending, (PendingAction{Action::SetMode, 0}));

    // "Refresh" replaces what the DEVICE card above it recorded.
    FrameInput connect_then_refresh;
    // Here the order is reversed: Connect is recorded first, and the refresh flag checked by
    // after_identity_card replaces it.
    connect_then_refresh.record(Action::Connect);
    connect_then_refresh.refresh_requested = true;
    connect_then_refresh.after_identity_card();
    EXPECT_EQ(connect_then_refresh.pending, (PendingAction{Action::Refresh, 0}));

    // Without refresh_requested, after_identity_card leaves the pending action as it was.
    FrameInput no_refresh;
    no_refresh.record(Action::Disconnect);
    no_refresh.after_identity_card();
    EXPECT_EQ(no_refresh.pending, (PendingAction{Action::Disconnect, 0}));
}

// Only the one pending action runs: the unit sees a single CMD_MODE with no refresh commands, and
// argument 0 leaves wifi_mode false.
TEST(ConfigFrame, SetModeAfterRefreshRunsSetModeOnly) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    FrameInput frame;
    frame.refresh_requested = true;
    frame.after_identity_card();
    frame.record(Action::SetMode, 0);
    run_frame_action(state, frame);
    EXPECT_EQ(unit.commands(), Bytes{CMD_MODE});
    EXPECT_FALSE(state.wifi_mode);
}

// clear_requested is checked ahead of the pending action. The earlier log line is gone, no command
// reaches the unit, no confirmation window opens, and the link stays up.
TEST(ConfigFrame, ClearWinsOverEverything) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    log_line(state, "old line");
    FrameInput frame;
    frame.refresh_requested = true;
    frame.after_identity_card();
    frame.record(Action::OpenConfirm, 2);
    frame.clear_requested = true;
    run_frame_action(state, frame);
    EXPECT_TRUE(state.activity.empty());
    EXPECT_TRUE(unit.commands().empty());
    EXPECT_EQ(state.pending_confirm, ConfirmKind::None);
    EXPECT_TRUE(state.connected());
}

// A default FrameInput has a None action and no flags, so nothing is sent or logged.
TEST(ConfigFrame, AFrameWithoutClicksDoesNothing) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    run_frame_action(state, FrameInput{});
    EXPECT_TRUE(unit.commands().empty());
    EXPECT_TRUE(state.activity.empty());
}

// OpenConfirm's argument is cast directly to ConfirmKind for 0, 1 and 2.
TEST(ConfigFrame, OpenConfirmationAndClearLog) {
    AppState state = offline_state();
    for (std::uint8_t k : {0, 1, 2}) {
        run_action(state, {Action::OpenConfirm, k});
        EXPECT_EQ(static_cast<std::uint8_t>(state.pending_confirm), k);
    }
    // Another kind while a window is open replaces it.
    run_action(state, {Action::OpenConfirm, 0});
    // Kind 0 is NewPassphrase, and it replaced kind 2 without a close in between.
    EXPECT_EQ(state.pending_confirm, ConfirmKind::NewPassphrase);
    // An argument past the known kinds, 200 here, leaves pending_confirm at None instead of being
    // stored.
    run_action(state, {Action::OpenConfirm, 200});
    EXPECT_EQ(state.pending_confirm, ConfirmKind::None);

    log_line(state, "a");
    log_line(state, "b");
    // ClearLog empties the activity log whatever it held.
    run_action(state, {Action::ClearLog, 0});
    EXPECT_TRUE(state.activity.empty());
}

// The scanner lambda counts its calls and returns the current ports vector, so each change to
// ports shows up on the next Rescan; the constructor scans once.
TEST(ConfigRescan, SelectionRule) {
    std::vector<UsbCandidate> ports{{"COM3", std::nullopt, true}, {"COM4", std::nullopt, true}};
    int scans = 0;
    AppState state([&] {
        ++scans;
        return ports;
    });
    // With two ports, indices 0 and 1 are the USB entries and index 2 is the WiFi entry.
    ASSERT_EQ(state.usb_devices.size(), 2u);

    // The WiFi entry of the old list (index 2) names a USB port of a longer new list.
    state.selected_device = 2;
    ports.push_back({"COM7", "SN7", false});
    run_action(state, {Action::Rescan, 0});
    // Rescan calls the scanner a second time, after the constructor's call, and stores the new
    // list as given.
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(state.usb_devices, ports);
    EXPECT_EQ(state.selected_device, 2u);
    EXPECT_FALSE(state.wifi_entry_selected());

    // An index within the new list stays, even though it now names another port.
    ports.erase(ports.begin());
    run_action(state, {Action::Rescan, 0});
    EXPECT_EQ(state.selected_device, 2u);
    EXPECT_TRUE(state.wifi_entry_selected());

    // Past a shorter list it moves to the new list's WiFi entry.
    ports.resize(1);
    run_action(state, {Action::Rescan, 0});
    EXPECT_EQ(state.selected_device, 1u);
    ports.clear();
    run_action(state, {Action::Rescan, 0});
    EXPECT_EQ(state.selected_device, 0u);
    EXPECT_TRUE(state.activity.empty());
}

// Rescanning only refreshes the port list: the open link stays up and the unit receives no
// command.
TEST(ConfigRescan, LeavesTheLinkAlone) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    run_action(state, {Action::Rescan, 0});
    EXPECT_TRUE(state.connected());
    EXPECT_TRUE(unit.commands().empty());
}

// The WiFi target is trimmed before it is quoted in the message. A host name is refused without
// opening anything, so link_name stays empty.
TEST(ConfigConnect, HostNamesAreNoWifiTarget) {
    AppState state = offline_state();
    state.wifi_target = "  vantrel.local \t";
    run_action(state, {Action::Connect, 0});
    EXPECT_EQ(state.activity, Lines{"\"vantrel.local\" is not a WiFi target (use wifi, or host:port)"});
    EXPECT_FALSE(state.connected());
    EXPECT_EQ(state.link_name, "");

    state.activity.clear();
    // Calling connect() directly with a serial port name in the WiFi field gives the same refusal.
    state.wifi_target = "COM5";
    connect(state);
    EXPECT_EQ(state.activity, Lines{"\"COM5\" is not a WiFi target (use wifi, or host:port)"});
}

// offline_state has no USB ports, so index 0 is the WiFi entry. connect first closes the open
// link, logging "disconnected", then refuses the empty target; identity is cleared and the
// transport is dropped.
TEST(ConfigConnect, ARefusedTargetStillClosesTheOpenLink) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state, false, "COM5");
    refresh(state);
    state.wifi_target = "";
    connect(state);
    EXPECT_EQ(state.activity, (Lines{"disconnected", "\"\" is not a WiFi target (use wifi, or host:port)"}));
    EXPECT_FALSE(state.connected());
    EXPECT_FALSE(state.identity);
    EXPECT_TRUE(unit.script().transport_dropped());
    // A failure before the link is stored leaves the earlier link's description.
    EXPECT_EQ(state.link_name, "COM5");
    EXPECT_FALSE(state.link_is_wifi);
}

TEST(ConfigConnect, OpenFailuresAreLoggedWithTheNameOrAddress) {
    // Opening COM5 fails here, and the failure is logged after the port name; the link stays
    // closed.
    AppState state = offline_state({{"COM5", std::nullopt, true}});
    connect(state);
    EXPECT_EQ(state.activity, Lines{"COM5: no such port COM5"});
    EXPECT_FALSE(state.connected());

    state.activity.clear();
    state.selected_device = 1;
    state.wifi_target = " wifi ";
    connect(state);
    EXPECT_EQ(state.activity,
              Lines{"192.168.4.1:3542: no route to 192.168.4.1:3542 - is this PC on the device's access point?"});
    state.activity.clear();
    // A bare IPv6 literal gets port 3542 and is written in brackets; the failed open leaves
    // link_name empty.
    state.wifi_target = "fe80::1";
    connect(state);
    EXPECT_EQ(state.activity,
              Lines{"[fe80::1]:3542: no route to [fe80::1]:3542 - is this PC on the device's access point?"});
    EXPECT_EQ(state.link_name, "");
}

// The access-point words reach the unit's own address; here a scripted unit stands in for it.
TEST(ConfigConnect, WifiWordConnectsToTheAccessPointAddress) {
    AppState state = offline_state();
    FakeUnit unit;
    std::optional<SocketAddress> asked;
    // The replaced TCP opener records the address connect asks for and hands back the scripted
    // unit's transport.
    state.openers.tcp = [&](const SocketAddress& address) -> LinkOpeners::Opened {
        asked = address;
        return unit.script().transport();
    };
    // The access-point word is matched regardless of case and surrounding blanks.
    state.wifi_target = "  WiFi  ";
    connect(state);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, ACCESS_POINT_ADDRESS);
    EXPECT_EQ(state.activity, Lines{"connected over WiFi (192.168.4.1:3542)"});
    EXPECT_EQ(state.link_name, "192.168.4.1:3542");
    EXPECT_TRUE(state.link_is_wifi);
    // The ping, then the refresh without the passkey.
    EXPECT_EQ(unit.commands(), (Bytes{CMD_PING, CMD_GET_VERSION, CMD_GET_SERIAL, CMD_GET_STATUS, CMD_READ_VBATT,
                                      CMD_MODE, CMD_GET_CREDENTIALS}));
    EXPECT_TRUE(state.identity);
}

TEST(ConfigConnect, AFailedPingDropsTheLinkButKeepsItsDescription) {
    AppState state = offline_state({{"COM8", std::nullopt, true}});
    FakeUnit unit;
    // An answer of status 14 with no payload; wire.hpp names 0x0E DEVICE_IN_USE, and the log shows
    // it as "device in use".
    unit.answers[CMD_PING] = {14, {}};
    state.openers.serial = [&](const std::string&) -> LinkOpeners::Opened { return unit.script().transport(); };
    connect(state);
    // A failed ping logs the port name and the refusal and drops the transport; nothing is sent
    // after the ping, yet link_name and link_is_wifi describe the new link.
    EXPECT_EQ(state.activity, Lines{"COM8 did not answer a ping: device refused: device in use"});
    EXPECT_FALSE(state.connected());
    EXPECT_TRUE(unit.script().transport_dropped());
    EXPECT_EQ(state.link_name, "COM8");
    EXPECT_FALSE(state.link_is_wifi);
    EXPECT_EQ(unit.commands(), Bytes{CMD_PING});
}

// Argument 3 sends 1 and argument 2 sends 0: only bit 0 reaches the payload, wifi_mode follows it,
// and each change logs one line.
TEST(ConfigSetMode, OnlyTheLowestBitIsSent) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    run_action(state, {Action::SetMode, 0});
    EXPECT_FALSE(state.wifi_mode);
    run_action(state, {Action::SetMode, 3});
    EXPECT_TRUE(state.wifi_mode);
    run_action(state, {Action::SetMode, 2});
    EXPECT_FALSE(state.wifi_mode);
    const auto frames = unit.requests();
    ASSERT_EQ(frames.size(), 3u);  // no refresh follows
    EXPECT_EQ(frames[0].payload, Bytes{0});
    EXPECT_EQ(frames[1].payload, Bytes{1});
    EXPECT_EQ(frames[2].payload, Bytes{0});
    EXPECT_EQ(state.activity,
              (Lines{"USB mode: the bus is the cable's; the access point stays up for this app",
                     "WiFi mode: a J2534 client on the access point may drive the bus",
                     "USB mode: the bus is the cable's; the access point stays up for this app"}));
}

TEST(ConfigSetMode, ARefusalKeepsTheMode) {
    AppState state = offline_state();
    // Without a link, the action logs "mode: not connected" and wifi_mode keeps its initial true.
    run_action(state, {Action::SetMode, 0});
    EXPECT_EQ(state.activity, Lines{"mode: not connected"});
    EXPECT_TRUE(state.wifi_mode);

    FakeUnit unit;
    unit.attach(state);
    // Status 10 is INVALID_MSG in wire.hpp; the refusal is logged and wifi_mode stays unchanged.
    unit.answers[CMD_MODE] = {10, {}};
    state.activity.clear();
    run_action(state, {Action::SetMode, 0});
    EXPECT_EQ(state.activity, Lines{"mode: device refused: invalid message"});
    EXPECT_TRUE(state.wifi_mode);
}

// checked_name trims blanks and accepts 1 to 31 ASCII characters. A 32-character, empty or
// all-blank name, or one with non-ASCII bytes, gives nothing.
TEST(ConfigSetName, Checks) {
    EXPECT_EQ(checked_name("  Garage unit  "), "Garage unit");
    EXPECT_EQ(checked_name("A"), "A");
    EXPECT_EQ(checked_name(std::string(31, 'n')), std::string(31, 'n'));
    EXPECT_FALSE(checked_name(std::string(32, 'n')));
    EXPECT_FALSE(checked_name(""));
    EXPECT_FALSE(checked_name("   "));
    // Non-ASCII bytes refuse a name even when it is within the length limit.
    EXPECT_FALSE(checked_name("Caf\xC3\xA9"));
    // Blanks around count for nothing, also Unicode ones.
    EXPECT_EQ(checked_name("\xE2\x80\x83" + std::string(31, 'n') + " "), std::string(31, 'n'));
}

TEST(ConfigSetName, RefusedNamesSendNothing) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    // These cover a name that is too long, one that is empty, one that is blank and one with
    // non-ASCII bytes; each logs the same line and sends nothing.
    for (std::string name : {std::string(32, 'x'), std::string(), std::string("  "), std::string("M\xC3\xBCller")}) {
        state.name_entry = name;
        run_action(state, {Action::SetName, 0});
    }
    EXPECT_EQ(state.activity, Lines(4, "the name is 1..31 ASCII characters"));
    EXPECT_TRUE(unit.commands().empty());
}

// The unit gets the trimmed name, but the entry field keeps what was typed, spaces included.
TEST(ConfigSetName, SendsTheTrimmedNameAndKeepsTheField) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    state.name_entry = "  Van 3  ";
    run_action(state, {Action::SetName, 0});
    EXPECT_EQ(state.activity, Lines{"named \"Van 3\"; phones see it from the next power-up"});
    EXPECT_EQ(state.name_entry, "  Van 3  ");
    const auto frames = unit.requests();
    ASSERT_EQ(frames.size(), 1u);  // no refresh follows
    EXPECT_EQ(frames[0].command, CMD_SET_NAME);
    EXPECT_EQ(frames[0].payload, text_bytes("Van 3"));

    // A refused SET_NAME logs "name:" followed by the status text.
    unit.answers[CMD_SET_NAME] = {10, {}};
    run_action(state, {Action::SetName, 0});
    EXPECT_EQ(state.activity.back(), "name: device refused: invalid message");
}

// checked_passkey takes exactly six ASCII digits after trimming, leading zeros allowed, and yields
// their value. Signs, inner blanks, letters, wrong lengths and trailing non-ASCII bytes are
// refused.
TEST(ConfigSetPasskey, Checks) {
    EXPECT_EQ(checked_passkey("000042"), 42u);
    EXPECT_EQ(checked_passkey(" 999999 "), 999999u);
    EXPECT_EQ(checked_passkey("000000"), 0u);
    for (const char* refused : {"12345", "1234567", "+12345", "-12345", "12 345", "12345a", "", "12345\xEF\xBC\x96"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(checked_passkey(refused));
    }
}

TEST(ConfigSetPasskey, RefusalsSendNothing) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    for (const char* typed : {"12345", "1234567", "+12345", "12 345"}) {
        state.passkey_entry = typed;
        run_action(state, {Action::SetPasskey, 0});
    }
    // 482960 is FACTORY_PASSKEY in wire.hpp. After trimming, it is refused with its own message
    // before anything is sent.
    state.passkey_entry = " 482960 ";
    run_action(state, {Action::SetPasskey, 0});
    Lines expected(4, "the passkey is six digits");
    expected.push_back("that is the factory default; the device refuses it");
    EXPECT_EQ(state.activity, expected);
    // Refusals leave passkey_entry as it was typed.
    EXPECT_EQ(state.passkey_entry, " 482960 ");
    EXPECT_TRUE(unit.commands().empty());
}

// "000042" goes out as the value 42 in four little-endian bytes. On success the entry is cleared,
// and a refresh follows whose GET_PASSKEY answer, 42 here, becomes state.passkey.
TEST(ConfigSetPasskey, LeadingZerosAreSentAsTheValueThenARefreshFollows) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_GET_PASSKEY] = {0, u32le(42)};
    state.passkey_entry = "000042";
    run_action(state, {Action::SetPasskey, 0});
    EXPECT_EQ(state.activity, Lines{"passkey set; the device forgot every phone and took a new BLE address"});
    EXPECT_EQ(state.passkey_entry, "");
    EXPECT_EQ(state.passkey, 42u);
    const auto frames = unit.requests();
    // The first frame is the PASSKEY request; the remaining seven must match REFRESH_COMMANDS in
    // order.
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(frames[0].command, CMD_PASSKEY);
    EXPECT_EQ(frames[0].payload, (Bytes{42, 0, 0, 0}));
    EXPECT_EQ(unit.commands_from(1), REFRESH_COMMANDS);
}

// Status 7 is FAILED. The failed PASSKEY keeps the typed entry, the payload still carries the
// value, and no refresh follows.
TEST(ConfigSetPasskey, AFailureKeepsTheField) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_PASSKEY] = {7, {}};
    state.passkey_entry = "654321";
    run_action(state, {Action::SetPasskey, 0});
    EXPECT_EQ(state.activity, Lines{"passkey: device refused: failed"});
    EXPECT_EQ(state.passkey_entry, "654321");
    EXPECT_EQ(unit.requests().at(0).payload, u32le(654321));
    EXPECT_EQ(unit.commands().size(), 1u);
}

}  // namespace
}  // namespace zorvik::config::test
