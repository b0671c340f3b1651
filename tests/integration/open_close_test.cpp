// PassThruOpen and PassThruClose through the loaded library, against simulated units.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "discover.hpp"
#include "os_error.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using OpenTest = Session;

TEST_F(OpenTest, RefusedBeforeAnyLinkIsOpened) {
    struct Case {
        const char* target;
        bool null_device_id;
        Status status;
        std::string text;
    };
    const Case cases[] = {
        // The pointer is checked before the target is looked at.
        {"my-laptop", true, ERR_NULL_PARAMETER, "pDeviceID is null"},
        {"my-laptop", false, ERR_DEVICE_NOT_CONNECTED,
         "my-laptop: hostnames are not resolved; use an IP address[:port], COMn or wifi"},
        {"  bench.local:3542 ", false, ERR_DEVICE_NOT_CONNECTED,
         "bench.local:3542: hostnames are not resolved; use an IP address[:port], COMn or wifi"},
        {"bench.local:35x2", false, ERR_DEVICE_NOT_CONNECTED,
         "bench.local:35x2 is not a COM port, an IP address[:port] or wifi"},
        {"10.0.0.300", false, ERR_DEVICE_NOT_CONNECTED, "10.0.0.300 is not a COM port, an IP address[:port] or wifi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        u32 id = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruOpen(const_cast<char*>(c.target), c.null_device_id ? nullptr : &id), c.status);
        EXPECT_EQ(last_error(), read_back(c.text));
        EXPECT_EQ(id, 0xDEADBEEFu);  // written only on success
    }
}

TEST_F(OpenTest, LinkThatCannotBeOpened) {
    // A port that was just listened on and is closed again refuses at once.
    std::uint16_t closed_port = 0;
    {
        sim::SimCore core;
        auto server = sim::TcpServer::start(core, "127.0.0.1", 0);
        ASSERT_TRUE(server) << server.error();
        closed_port = (*server)->port();
    }
    const std::string address = fmt::format("127.0.0.1:{}", closed_port);
    OpenResult tcp = open(address);
    EXPECT_EQ(tcp.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(tcp.error, read_back(fmt::format("{} could not be reached ({}): this PC must be joined to the "
                                               "device's WiFi access point",
                                               address, os_error_text(ECONNREFUSED))));

    OpenResult serial = open("/dev/zorvik-no-such-port");
    EXPECT_EQ(serial.status, ERR_DEVICE_IN_USE);
    EXPECT_EQ(serial.error,
              read_back(fmt::format("/dev/zorvik-no-such-port could not be opened: {}", os_error_text(ENOENT))));
    EXPECT_EQ(tcp.id, 0xDEADBEEFu);
    EXPECT_EQ(serial.id, 0xDEADBEEFu);
}

TEST_F(OpenTest, UsbWithoutAnInterfacePluggedIn) {
    if (!discover_usb().empty()) GTEST_SKIP() << "a USB candidate is plugged in";
    OpenResult r = open("ZORVIK VANTREL");
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, "no ZORVIK Vantrel found (VID 0x303A, PID 0x6B2E)");
}

// A successful open pings on channel 0, then clears device channels 1 to 8, which the unit
// refuses one by one as not connected; the last-error text is the WiFi note over TCP and
// empty over serial.
// True when no interface but loopback is up, as in the test suite's network namespace.
bool loopback_only() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool only = true;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if ((a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_LOOPBACK) == 0) only = false;
    }
    freeifaddrs(list);
    return only;
}

// "wifi" aims at the unit's access point. With loopback alone that fails at once on this
// machine; anywhere else it could reach a real unit, so it is not tried there.
TEST_F(OpenTest, AccessPointWithLoopbackOnly) {
    if (!loopback_only()) GTEST_SKIP() << "an interface other than loopback is up";
    OpenResult r = open("wifi");
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, read_back(fmt::format("192.168.4.1:3542 could not be reached ({}): this PC must be joined to "
                                             "the device's WiFi access point",
                                             os_error_text(ENETUNREACH))));
    EXPECT_EQ(r.id, 0xDEADBEEFu);
}

TEST_F(OpenTest, OpensOverTcpAndSerial) {
    SimUnit& u = unit(true);
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "serial");
        u.core.clear_requests();
        api().PassThruClose(0xFFFFFF00u);  // leaves "unknown device handle" behind
        OpenResult r = open(tcp ? u.tcp_target() : u.pty_target());
        ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
        EXPECT_EQ(r.error, tcp ? WIFI_NOTE : "");
        std::vector<std::uint8_t> commands;
        for (auto& req : u.core.requests()) commands.push_back(req.command);
        EXPECT_EQ(commands, (std::vector<std::uint8_t>{cmd::PING, cmd::DISCONNECT, cmd::DISCONNECT, cmd::DISCONNECT,
                                                       cmd::DISCONNECT, cmd::DISCONNECT, cmd::DISCONNECT,
                                                       cmd::DISCONNECT, cmd::DISCONNECT}));
        EXPECT_EQ(u.channels_of(cmd::PING), (std::vector<std::uint8_t>{0}));
        EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        const sim::LinkKind kind = tcp ? sim::LinkKind::Tcp : sim::LinkKind::Serial;
        EXPECT_EQ(u.core.requests().front().link, kind);
        EXPECT_EQ(close(r.id), STATUS_NOERROR);
    }
}

// Puts ZORVIK_J2534_DEVICE back as it was.
class ScopedDeviceVariable {
public:
    explicit ScopedDeviceVariable(const std::string& value) {
        if (const char* old = std::getenv("ZORVIK_J2534_DEVICE")) old_ = old;
        ::setenv("ZORVIK_J2534_DEVICE", value.c_str(), 1);
    }
    ~ScopedDeviceVariable() {
        if (old_) {
            ::setenv("ZORVIK_J2534_DEVICE", old_->c_str(), 1);
        } else {
            ::unsetenv("ZORVIK_J2534_DEVICE");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST_F(OpenTest, EnvironmentVariableStandsInForAMissingName) {
    SimUnit& u = unit();
    ScopedDeviceVariable variable(" " + u.tcp_target() + " ");
    for (const char* name : {static_cast<const char*>(nullptr), "  \t"}) {
        SCOPED_TRACE(name ? "blank name" : "null name");
        u.core.clear_requests();
        OpenResult r = open(name);
        ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
        EXPECT_EQ(u.requests(cmd::PING).size(), 1u);
        EXPECT_EQ(close(r.id), STATUS_NOERROR);
    }
    // A usable name wins; the variable is not looked at.
    OpenResult named = open("my-laptop");
    EXPECT_EQ(named.status, ERR_DEVICE_NOT_CONNECTED);
}

TEST_F(OpenTest, PingLostOnceThenAnswered) {
    SimUnit& u = unit();
    u.core.script(cmd::PING).no_answer();
    OpenResult r = open(u.tcp_target());
    EXPECT_EQ(r.status, STATUS_NOERROR) << r.error;
    EXPECT_EQ(u.requests(cmd::PING).size(), 2u);
    EXPECT_EQ(u.requests(cmd::DISCONNECT).size(), 8u);
}

TEST_F(OpenTest, PingRefusedRegistersNothing) {
    SimUnit& u = unit();
    const u32 before = open_ok(u.tcp_target());
    ASSERT_EQ(close(before), STATUS_NOERROR);

    u.core.clear_requests();
    u.core.script(cmd::PING).status(sim::status::DEVICE_IN_USE);
    OpenResult refused = open(u.tcp_target());
    EXPECT_EQ(refused.status, ERR_DEVICE_IN_USE);
    EXPECT_EQ(refused.error, "device returned status 0x0E");
    EXPECT_EQ(refused.id, 0xDEADBEEFu);
    EXPECT_EQ(u.requests(cmd::PING).size(), 1u);  // no second ping
    EXPECT_TRUE(u.requests(cmd::DISCONNECT).empty());

    // No handle was used up by the failed open.
    EXPECT_EQ(open_ok(u.tcp_target()), before + 1);
}

TEST_F(OpenTest, TwoPingsUnansweredOverSerial) {
    SimUnit& u = unit(true);
    u.core.script(cmd::PING).times(2).no_answer();
    const auto start = Clock::now();
    OpenResult r = open(u.pty_target());
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, fmt::format("{} did not answer a ping", u.pty_target()));
    EXPECT_EQ(u.requests(cmd::PING).size(), 2u);
    EXPECT_TRUE(u.requests(cmd::DISCONNECT).empty());
    EXPECT_LT(ms_since(start), 5000);
}

TEST_F(OpenTest, SweepStopsAtTheFirstMissingAnswer) {
    SimUnit& u = unit();
    u.core.script(cmd::DISCONNECT).on_channel(3).no_answer();
    OpenResult r = open(u.tcp_target());
    EXPECT_EQ(r.status, STATUS_NOERROR) << r.error;
    EXPECT_EQ(r.error, WIFI_NOTE);
    EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Close disconnects the device's channel bytes once each, in ascending order, and succeeds
// whatever the unit answers. Afterwards neither the DeviceID nor the ChannelIDs exist.
TEST_F(OpenTest, CloseDisconnectsChannelsAscending) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    // Channel bytes the unit does not know: each DISCONNECT of close is refused.
    u.core.script(cmd::CONNECT).data({5});
    u.core.script(cmd::CONNECT).data({2});
    u.core.script(cmd::CONNECT).data({5});
    std::vector<u32> channels;
    for (int i = 0; i < 3; ++i) channels.push_back(connect_ok(device));
    u.core.clear_requests();

    api().PassThruDisconnect(0xFFFFFF00u);
    ASSERT_EQ(last_error(), "unknown channel handle");
    EXPECT_EQ(close(device), STATUS_NOERROR);
    EXPECT_EQ(last_error(), "unknown channel handle");  // a successful close leaves the text
    EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{2, 5}));

    EXPECT_EQ(close(device), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(last_error(), "unknown device handle");
    for (u32 channel : channels) {
        EXPECT_EQ(api().PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(last_error(), "unknown channel handle");
    }
    EXPECT_EQ(u.requests(cmd::DISCONNECT).size(), 2u);  // nothing more went out
}

// Every channel gets its DISCONNECT whatever the answer before it was: a short or empty
// answer is an answer, not a failed link.
TEST_F(OpenTest, CloseDisconnectsEveryChannelAfterAShortAnswer) {
    for (std::size_t answer_bytes : {3u, 0u}) {
        SCOPED_TRACE(answer_bytes);
        SimUnit& u = unit();
        const u32 device = open_ok(u.tcp_target());
        for (int i = 0; i < 3; ++i) connect_ok(device);
        u.core.script(cmd::DISCONNECT).on_channel(1).truncate(answer_bytes);
        u.core.clear_requests();
        EXPECT_EQ(close(device), STATUS_NOERROR);
        EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST_F(OpenTest, CloseWithASilentUnitKeepsToItsBudget) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    connect_ok(device);
    connect_ok(device);
    u.core.script(cmd::DISCONNECT).persistent().no_answer();
    u.core.clear_requests();
    const auto start = Clock::now();
    EXPECT_EQ(close(device), STATUS_NOERROR);
    const auto elapsed = ms_since(start);
    EXPECT_EQ(u.channels_of(cmd::DISCONNECT), (std::vector<std::uint8_t>{1, 2}));
    // The first waits out the 1000 ms budget, the second still gets its 100 ms.
    EXPECT_GE(elapsed, 1080);
    EXPECT_LT(elapsed, 3000);
}

TEST_F(OpenTest, HandlesComeFromOneCounter) {
    SimUnit& a = unit();
    SimUnit& b = unit();
    const u32 first = open_ok(a.tcp_target());
    EXPECT_EQ(connect_ok(first), first + 1);
    EXPECT_EQ(connect_ok(first), first + 2);
    const u32 second = open_ok(b.tcp_target());
    EXPECT_EQ(second, first + 3);
    EXPECT_EQ(close(first), STATUS_NOERROR);
    EXPECT_EQ(connect_ok(second), first + 4);  // numbers are never handed out again
}

}  // namespace
}  // namespace zorvik::itest
