// PassThruConnect and PassThruDisconnect through the loaded library.
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "script.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using ChannelTest = Session;

TEST_F(ChannelTest, ArgumentsAreCheckedBeforeTheDevice) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    u.core.clear_requests();
    const u32 unknown = 0xFFFFFF00u;
    struct Case {
        u32 device;
        u32 protocol;
        bool null_channel;
        Status status;
        std::string text;
    };
    const Case cases[] = {
        {unknown, 1, true, ERR_NULL_PARAMETER, "pChannelID is null"},
        {unknown, 1, false, ERR_INVALID_PROTOCOL_ID, "protocol 1 is not supported"},
        {device, 0x800F, false, ERR_INVALID_PROTOCOL_ID, "protocol 32783 is not supported"},
        {device, 7, false, ERR_INVALID_PROTOCOL_ID, "protocol 7 is not supported"},
        {unknown, sim::protocol::CAN, false, ERR_INVALID_DEVICE_ID, "unknown device handle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        u32 channel = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruConnect(c.device, c.protocol, 0, 500000, c.null_channel ? nullptr : &channel),
                  c.status);
        EXPECT_EQ(last_error(), read_back(c.text));
        EXPECT_EQ(channel, 0xDEADBEEFu);
    }
    EXPECT_TRUE(u.core.requests().empty());
}

TEST_F(ChannelTest, ConnectPayloadAndChannelByte) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    u.core.clear_requests();
    u32 channel = 0;
    ASSERT_EQ(connect(device, sim::protocol::TP20, channel, sim::CAN_ID_BOTH, 500000), STATUS_NOERROR)
        << last_error();
    auto connects = u.requests(cmd::CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].channel, 0);
    EXPECT_EQ(connects[0].payload,
              (std::vector<std::uint8_t>{0x0E, 0x80, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x20, 0xA1, 0x07, 0x00}));

    // Later requests on the ChannelID go to the device channel the unit handed out.
    ASSERT_EQ(u.core.state().channels.count(1), 1u);
    EXPECT_EQ(api().PassThruDisconnect(channel), STATUS_NOERROR) << last_error();
    EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(u.core.state().channels.count(1), 0u);
    EXPECT_EQ(api().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(last_error(), "unknown channel handle");
}

TEST_F(ChannelTest, UnitRefusals) {
    SimUnit& u = unit(true);
    struct Case {
        const char* name;
        bool tcp;
        void (*setup)(sim::SimCore&);
        u32 baud;
        Status status;
        std::string text;
    };
    const Case cases[] = {
        {"USB mode over TCP", true, [](sim::SimCore& s) { s.update([](sim::UnitState& st) { st.mode = sim::Mode::Usb; }); },
         500000, ERR_NOT_SUPPORTED,
         "the device is in USB mode: switch it to WiFi mode in the ZORVIK configuration app"},
        {"status 1 over serial", false, [](sim::SimCore& s) { s.script(cmd::CONNECT).status(1); }, 500000,
         ERR_NOT_SUPPORTED, "device returned status 0x01"},
        {"baud rate refused", true, [](sim::SimCore&) {}, 0, ERR_INVALID_BAUDRATE, "device returned status 0x19"},
        {"status outside J2534", false, [](sim::SimCore& s) { s.script(cmd::CONNECT).status(0x2A); }, 500000,
         ERR_FAILED, "device returned status 0x2A"},
        {"no channel byte", true, [](sim::SimCore& s) { s.script(cmd::CONNECT).data({}); }, 500000, ERR_FAILED,
         "device did not return a channel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u.core.update([](sim::UnitState& st) { st.mode = sim::Mode::Wifi; });
        const u32 device = open_ok(c.tcp ? u.tcp_target() : u.pty_target());
        // The ChannelID that comes right after a failed connect shows that it used up none.
        const u32 before = connect_ok(device);
        c.setup(u.core);
        u32 channel = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruConnect(device, sim::protocol::CAN, 0, c.baud, &channel), c.status);
        EXPECT_EQ(last_error(), read_back(c.text));
        EXPECT_EQ(channel, 0xDEADBEEFu);
        u.core.update([](sim::UnitState& st) { st.mode = sim::Mode::Wifi; });
        EXPECT_EQ(connect_ok(device), before + 1);
        EXPECT_EQ(close(device), STATUS_NOERROR);
    }
}

TEST_F(ChannelTest, DisconnectWithoutAnswerKeepsTheChannel) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    const u32 channel = connect_ok(device);
    u.core.script(cmd::DISCONNECT).no_answer();
    EXPECT_EQ(api().PassThruDisconnect(channel), ERR_TIMEOUT);
    EXPECT_EQ(last_error(), "the device did not respond");

    // Successful calls leave the sentence of the failure in place.
    connect_ok(device);
    EXPECT_EQ(last_error(), "the device did not respond");

    EXPECT_EQ(api().PassThruDisconnect(channel), STATUS_NOERROR) << last_error();
    EXPECT_EQ(u.channels_of(cmd::DISCONNECT).back(), 1);
    EXPECT_EQ(api().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
}

// A connect that waited for the device while a disconnect was being answered gets the freed
// channel byte again: the message the interface sends right behind the CONNECT answer is the
// new channel's, and the disconnect, done by then, does not take it.
TEST_F(ChannelTest, ConnectBehindADisconnectKeepsItsFirstMessage) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    const u32 old = connect_ok(device, sim::protocol::CAN);
    const std::uint8_t freed = u.core.state().channels.rbegin()->first;
    const std::vector<std::uint8_t> first{0x00, 0x00, 0x07, 0xE8, 0x01, 0x02};
    u.core.script(cmd::DISCONNECT).delay(200ms);
    u.core.script(cmd::CONNECT).data({freed}).after(sim::frames::rx_message(freed, first));
    u.core.clear_requests();  // the open's sweep sent DISCONNECTs too

    Status disconnected = 0;
    std::thread other([&] { disconnected = api().PassThruDisconnect(old); });
    ASSERT_TRUE(u.core.wait_for_request(cmd::DISCONNECT, 2s));
    u32 channel = 0;
    // Waits for the device while the disconnect waits for its answer.
    EXPECT_EQ(connect(device, sim::protocol::CAN, channel), STATUS_NOERROR) << last_error();
    other.join();
    EXPECT_EQ(disconnected, STATUS_NOERROR);

    PASSTHRU_MSG msgs[2];
    u32 n = 2;
    ASSERT_EQ(api().PassThruReadMsgs(channel, msgs, &n, 500), STATUS_NOERROR) << last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(msgs[0].Data, msgs[0].Data + msgs[0].DataSize), first);
    EXPECT_EQ(api().PassThruReadMsgs(old, msgs, &n, 0), ERR_INVALID_CHANNEL_ID);
}

TEST_F(ChannelTest, LinkDroppedByTheUnit) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    const u32 channel = connect_ok(device);
    u.core.script(cmd::CONNECT).close_link();
    u32 second = 0;
    EXPECT_EQ(connect(device, sim::protocol::CAN, second), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), "link error: the device closed the connection");
    // The link's failure is latched: later requests on the device report the same text.
    EXPECT_EQ(api().PassThruDisconnect(channel), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(last_error(), "link error: the device closed the connection");
}

}  // namespace
}  // namespace zorvik::itest
