// One request on device channel 0 and its failure wordings; refresh; disconnect.
#include <gtest/gtest.h>

#include <chrono>

#include "config_harness.hpp"
#include "device_ops.hpp"

namespace zorvik::config::test {
namespace {

using namespace std::chrono_literals;

// device_request checks for a link before anything else. It returns "not connected" as its error
// and leaves the activity log empty.
TEST(ConfigRequest, WithoutALinkNothingIsSent) {
    AppState state = offline_state();
    auto reply = device_request(state, CMD_PING, {}, PING_TIMEOUT_MS);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "not connected");
    EXPECT_TRUE(state.activity.empty());
}

// Status bytes with a known meaning get its words. Any other status is shown as two uppercase hex
// digits, for example 26 gives "status 0x1A" and 255 gives "status 0xFF".
TEST(ConfigRequest, FailureWordings) {
    EXPECT_EQ(request_failure_text(RequestError::no_answer()), "no answer");
    EXPECT_EQ(request_failure_text(RequestError::closed()), "cancelled");
    EXPECT_EQ(request_failure_text(RequestError::link("the device closed the connection")),
              "link: the device closed the connection");
    const std::pair<std::uint8_t, const char*> statuses[] = {
        {1, "device refused: not supported on this transport"},
        {2, "device refused: invalid channel"},
        {3, "device refused: status 0x03"},
        {6, "device refused: invalid flags"},
        {7, "device refused: failed"},
        {8, "device refused: device not connected"},
        {9, "device refused: timeout"},
        {10, "device refused: invalid message"},
        {11, "device refused: status 0x0B"},
        {14, "device refused: device in use"},
        {26, "device refused: status 0x1A"},
        {255, "device refused: status 0xFF"},
    };
    // SCOPED_TRACE tags any failure inside the loop with the status under test.
    for (const auto& [status, text] : statuses) {
        SCOPED_TRACE(int(status));
        EXPECT_EQ(request_failure_text(RequestError::status_byte(status)), text);
    }
}

// device_request sends a Request frame on channel 0 with the payload as given. It returns the
// reply data untouched, and an empty reply still counts as success with empty bytes.
TEST(ConfigRequest, GoesOnChannelZeroAndReturnsTheDataUnchanged) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_SET_NAME] = {0, {}};
    // 0x42 is no named command; the fake unit answers whatever byte is listed in answers.
    unit.answers[0x42] = {0, {0, 1, 2}};
    auto empty = device_request(state, CMD_SET_NAME, text_bytes("abc"), SETTING_TIMEOUT_MS);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto data = device_request(state, 0x42, {}, READ_TIMEOUT_MS);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Bytes{0, 1, 2}));

    const auto frames = unit.requests();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_type, FrameType::Request);
    EXPECT_EQ(frames[0].channel, 0);
    EXPECT_EQ(frames[0].payload, text_bytes("abc"));
    EXPECT_EQ(frames[1].channel, 0);
}

// Refusals use the wording of request_failure_text, whether the status has a name (14) or is shown
// in hex (3).
TEST(ConfigRequest, RefusalAndSilence) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_MODE] = {14, {}};
    EXPECT_EQ(device_request(state, CMD_MODE, {}, READ_TIMEOUT_MS).error(), "device refused: device in use");
    unit.answers[CMD_MODE] = {3, {}};
    EXPECT_EQ(device_request(state, CMD_MODE, {}, READ_TIMEOUT_MS).error(), "device refused: status 0x03");

    // A silent command gets no reply frame, so the request runs its full 300 ms timeout. The lower
    // bound allows 10 ms of clock slack, and the upper bound catches a wait far past the timeout.
    unit.silent[CMD_PING] = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device_request(state, CMD_PING, {}, 300).error(), "no answer");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3000ms);
}

// Without a link, refresh logs one line each for identity, mode and credentials. The passkey read
// is skipped without a line, yet the stored passkey is still cleared, and wifi_mode is left true.
TEST(ConfigRefresh, WithoutALinkThreeLinesAndNoPasskeyLine) {
    AppState state = offline_state();
    state.passkey = 123456;
    refresh(state);
    EXPECT_EQ(state.activity, (Lines{"identity: not connected", "mode: not connected", "credentials: not connected"}));
    EXPECT_FALSE(state.passkey);
    EXPECT_TRUE(state.wifi_mode);
}

// The answers are looked up at request time, so setting them before attach works the same as after
// it.
TEST(ConfigRefresh, ReadsEverythingInOrderOverUsb) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.answers[CMD_GET_VERSION] = {0, version_reply(0x010005, 0x02000A, 0x15, 7)};
    unit.answers[CMD_GET_STATUS] = {0, {0xEF, 0xFF, 0xFF, 0xFF}};  // every bit but the factory-passkey bit
    unit.answers[CMD_READ_VBATT] = {0, u32le(13800)};
    unit.answers[CMD_MODE] = {0, {0}};
    unit.answers[CMD_GET_PASSKEY] = {0, u32le(42)};
    unit.attach(state);
    refresh(state);

    EXPECT_TRUE(state.activity.empty());
    EXPECT_EQ(unit.commands(), REFRESH_COMMANDS);
    for (const Frame& f : unit.requests()) {
        EXPECT_EQ(f.channel, 0);
        EXPECT_TRUE(f.payload.empty());
    }
    ASSERT_TRUE(state.identity);
    // The identity takes serial, esp_fw 0x010005, stm32_fw, protocols 0x15, 13800 mV and hw_rev 7
    // from byte 1 of the version reply. factory_passkey is false because bit 0x10 of the status is
    // clear.
    EXPECT_EQ(*state.identity, (Identity{"ZV24A00123", 0x010005, 0x02000A, 0x15, 13800, false, 7}));
    // A mode byte of 0 gives wifi_mode false.
    EXPECT_FALSE(state.wifi_mode);
    EXPECT_EQ(state.credentials, (Credentials{"ZORVIK-A00123", "vantrel-7Q4M92XK"}));
    EXPECT_EQ(state.passkey, 42u);
}

// Status byte 0x10 sets factory_passkey. A mode byte of 0x80 also gives WiFi, so it is any
// non-zero byte, not only 1, that counts.
TEST(ConfigRefresh, FactoryPasskeyBitAndNonZeroModeByte) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.answers[CMD_GET_STATUS] = {0, {0x10, 0, 0, 0}};
    unit.answers[CMD_MODE] = {0, {0x80}};
    unit.attach(state);
    state.wifi_mode = false;
    refresh(state);
    ASSERT_TRUE(state.identity);
    EXPECT_TRUE(state.identity->factory_passkey);
    EXPECT_TRUE(state.wifi_mode);
}

// When several identity requests fail, only the first failure in request order is logged, and the
// earlier identity is kept whole.
TEST(ConfigRefresh, OnlyTheFirstIdentityFailureIsLoggedAndTheEarlierReadingStays) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    refresh(state);
    ASSERT_TRUE(state.identity);
    const Identity earlier = *state.identity;

    // The version fails with 7 and the serial with 14, yet only the version's "failed" is shown.
    unit.answers[CMD_GET_VERSION] = {7, {}};
    unit.answers[CMD_GET_SERIAL] = {14, {}};
    state.activity.clear();
    refresh(state);
    EXPECT_EQ(state.activity, Lines{"identity: device refused: failed"});
    EXPECT_EQ(state.identity, earlier);
    // All four identity requests still went out, and the passkey was asked for on the kept identity.
    EXPECT_EQ(unit.commands_from(7), REFRESH_COMMANDS);

    // Once the version answers again, the serial's refusal becomes the first failure. After that,
    // the status's refusal is first once the serial answers.
    unit.answers[CMD_GET_VERSION] = {0, version_reply(0x010004)};
    state.activity.clear();
    refresh(state);
    EXPECT_EQ(state.activity, Lines{"identity: device refused: device in use"});

    unit.answers[CMD_GET_SERIAL] = {0, {}};
    unit.answers[CMD_GET_STATUS] = {3, {}};
    state.activity.clear();
    refresh(state);
    EXPECT_EQ(state.activity, Lines{"identity: device refused: status 0x03"});
}

// Each reading has a minimum size: 16 version bytes, one mode byte, 96 credential bytes and four
// passkey bytes. A reply one short of that logs "short reply" for its reading. Identity and
// credentials keep their earlier values, wifi_mode is left true, and the passkey is cleared.
TEST(ConfigRefresh, ShortReplies) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    refresh(state);
    ASSERT_TRUE(state.identity);
    const Identity earlier = *state.identity;
    const Credentials earlier_credentials = *state.credentials;

    Bytes fifteen = version_reply(0x010006);
    fifteen.pop_back();
    unit.answers[CMD_GET_VERSION] = {0, fifteen};
    unit.answers[CMD_MODE] = {0, {}};
    unit.answers[CMD_GET_CREDENTIALS] = {0, Bytes(95, 'x')};
    unit.answers[CMD_GET_PASSKEY] = {0, {1, 2, 3}};
    state.activity.clear();
    refresh(state);
    EXPECT_EQ(state.activity, (Lines{"identity: short reply", "mode: short reply", "credentials: short reply",
                                     "passkey: short reply"}));
    EXPECT_EQ(state.identity, earlier);
    EXPECT_TRUE(state.wifi_mode);
    EXPECT_EQ(state.credentials, earlier_credentials);
    EXPECT_FALSE(state.passkey);

    unit.answers[CMD_GET_VERSION] = {0, version_reply(0x010004)};
    // A three-byte status reply is short too, and it counts as an identity failure.
    unit.answers[CMD_GET_STATUS] = {0, {0, 0, 0}};
    state.activity.clear();
    refresh(state);
    EXPECT_EQ(state.activity.front(), "identity: short reply");
}

// The supply reading never logs. A three-byte reply or a refusal both give vehicle_mv 0 and the
// identity is still built, while a full four-byte reply of 11950 is taken as it is.
TEST(ConfigRefresh, SupplyFallsBackToZeroSilently) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    unit.answers[CMD_READ_VBATT] = {0, {0x10, 0x27, 0}};
    refresh(state);
    EXPECT_TRUE(state.activity.empty());
    ASSERT_TRUE(state.identity);
    EXPECT_EQ(state.identity->vehicle_mv, 0u);

    unit.answers[CMD_READ_VBATT] = {9, {}};
    refresh(state);
    EXPECT_TRUE(state.activity.empty());
    EXPECT_EQ(state.identity->vehicle_mv, 0u);

    unit.answers[CMD_READ_VBATT] = {0, u32le(11950)};
    refresh(state);
    EXPECT_EQ(state.identity->vehicle_mv, 11950u);
}

// Only trailing NULs are dropped from the serial, so "AB\0\0" gives "AB", an inner NUL stays, and
// an empty reply gives an empty serial. None of these logs a line.
TEST(ConfigRefresh, SerialText) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    const std::pair<Bytes, std::string> cases[] = {
        {text_bytes(std::string_view("AB\0\0", 4)), "AB"},
        {text_bytes(std::string_view("A\0B", 3)), std::string("A\0B", 3)},
        {{}, ""},
    };
    for (const auto& [reply, serial] : cases) {
        unit.answers[CMD_GET_SERIAL] = {0, reply};
        refresh(state);
        ASSERT_TRUE(state.identity);
        EXPECT_EQ(state.identity->serial, serial);
    }
    EXPECT_TRUE(state.activity.empty());
}

// The passkey is asked for only over USB and only from esp firmware 0x010004 on. Otherwise the
// request is left out and the stored passkey is cleared without a line. A refusal is logged and
// also leaves no passkey.
TEST(ConfigRefresh, PasskeyOnlyOverUsbFromFirmware104) {
    {
        SCOPED_TRACE("TCP link");
        AppState state = offline_state();
        FakeUnit unit;
        unit.attach(state, true, "192.168.4.1:3542");
        state.passkey = 7;
        refresh(state);
        EXPECT_FALSE(state.passkey);
        // This is REFRESH_COMMANDS without its last entry, CMD_GET_PASSKEY.
        EXPECT_EQ(unit.commands(), Bytes(REFRESH_COMMANDS.begin(), REFRESH_COMMANDS.end() - 1));
        EXPECT_TRUE(state.activity.empty());
    }
    {
        SCOPED_TRACE("firmware 1.0.3");
        AppState state = offline_state();
        FakeUnit unit;
        // 0x010003 is 1.0.3, just below the firmware that is asked for the passkey.
        unit.answers[CMD_GET_VERSION] = {0, version_reply(0x010003)};
        unit.attach(state);
        state.passkey = 7;
        refresh(state);
        EXPECT_FALSE(state.passkey);
        EXPECT_EQ(unit.commands(), Bytes(REFRESH_COMMANDS.begin(), REFRESH_COMMANDS.end() - 1));
    }
    {
        SCOPED_TRACE("refused");
        AppState state = offline_state();
        FakeUnit unit;
        unit.answers[CMD_GET_PASSKEY] = {1, {}};
        unit.attach(state);
        refresh(state);
        EXPECT_EQ(state.activity, Lines{"passkey: device refused: not supported on this transport"});
        EXPECT_FALSE(state.passkey);
    }
}

// The silent version request makes the read meet the queued error, and the link keeps that error.
// Each later request fails at once with the same wording, instead of waiting out a timeout. The
// passkey is still asked for because the identity kept from the first refresh qualifies.
TEST(ConfigRefresh, LatchedLinkErrorFailsEveryRequestAtOnce) {
    AppState state = offline_state();
    FakeUnit unit;
    unit.attach(state);
    refresh(state);
    ASSERT_TRUE(state.identity);
    state.activity.clear();

    unit.silent[CMD_GET_VERSION] = true;
    unit.script().queue_read_error("the device closed the connection");
    const auto start = std::chrono::steady_clock::now();
    refresh(state);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(state.activity, (Lines{"identity: link: the device closed the connection",
                                     "mode: link: the device closed the connection",
                                     "credentials: link: the device closed the connection",
                                     "passkey: link: the device closed the connection"}));
    // Only the first request reached the link; the rest failed on the latched error.
    EXPECT_EQ(unit.commands().size(), 7u + 1u);
}

// With no link, disconnect logs nothing but still clears the identity.
TEST(ConfigDisconnect, WithoutALinkLogsNothing) {
    AppState state = offline_state();
    state.identity = Identity{};
    disconnect(state);
    EXPECT_TRUE(state.activity.empty());
    EXPECT_FALSE(state.identity);
}

// disconnect drops the transport and forgets identity, credentials and passkey, with one
// "disconnected" line. Everything the user chose or typed is left as it was.
TEST(ConfigDisconnect, DropsTheLinkAndForgetsTheReadings) {
    // With one USB candidate, selected_device 1 is one past the list.
    AppState state = offline_state({{"COM5", std::nullopt, true}});
    FakeUnit unit;
    unit.attach(state, true, "10.0.0.2:3542");
    refresh(state);
    state.passkey = 5;
    state.name_entry = "typed";
    state.passkey_entry = "123";
    state.show_passkey = state.show_passphrase = true;
    state.wifi_mode = false;
    state.pending_confirm = ConfirmKind::FactoryReset;
    state.selected_device = 1;
    ASSERT_TRUE(state.identity && state.credentials);

    disconnect(state);
    EXPECT_EQ(state.activity, Lines{"disconnected"});
    EXPECT_FALSE(state.link);
    EXPECT_TRUE(unit.script().transport_dropped());
    EXPECT_FALSE(state.identity);
    EXPECT_FALSE(state.credentials);
    EXPECT_FALSE(state.passkey);
    // The rest stays.
    EXPECT_EQ(state.link_name, "10.0.0.2:3542");
    EXPECT_TRUE(state.link_is_wifi);
    EXPECT_FALSE(state.wifi_mode);
    EXPECT_TRUE(state.show_passkey && state.show_passphrase);
    EXPECT_EQ(state.pending_confirm, ConfirmKind::FactoryReset);
    EXPECT_EQ(state.name_entry, "typed");
    EXPECT_EQ(state.passkey_entry, "123");
    EXPECT_EQ(state.selected_device, 1u);
    EXPECT_EQ(state.usb_devices.size(), 1u);

    // A second disconnect finds no link and adds no line.
    disconnect(state);
    EXPECT_EQ(state.activity, Lines{"disconnected"});  // once
}

}  // namespace
}  // namespace zorvik::config::test
