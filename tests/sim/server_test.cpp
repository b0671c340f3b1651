// The simulator behind real descriptors: TCP on 127.0.0.1 with an ephemeral port, and the pty.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "pty_server.hpp"
#include "sim_harness.hpp"
#include "tcp_server.hpp"

namespace zorvik::sim::test {
namespace {

class SimTcp : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = TcpServer::start(sim, "127.0.0.1", 0);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        ASSERT_NE(server->port(), 0);
    }

    SimCore sim;  // before the server: it must outlive it
    std::unique_ptr<TcpServer> server;
};

TEST_F(SimTcp, PingVectorAndQuickRoundTrips) {
    EXPECT_EQ(server->address(), fmt::format("127.0.0.1:{}", server->port()));
    auto host = StreamClient::tcp(server->port());
    ASSERT_TRUE(host.ok());
    host.send(vec("request ping, seq 1, channel 0"));
    auto frames = host.read_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    const Frame& f = frames[0];
    EXPECT_EQ(*encode_frame(f.frame_type, f.seq, f.channel, f.command, f.payload),
              vec("response to seq 1: status 0, reserved 0, no data"));

    // A sleep or a Nagle stall in the request path would cost tens of ms per round trip.
    const auto start = Clock::now();
    for (std::uint16_t seq = 2; seq < 202; ++seq) ASSERT_TRUE(host.call(seq, 0, cmd::PING));
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_EQ(sim.requests().back().link, LinkKind::Tcp);
}

TEST_F(SimTcp, NewConnectionReplacesTheOld) {
    auto first = StreamClient::tcp(server->port());
    ASSERT_TRUE(first.call(1, 0, cmd::PING));
    auto second = StreamClient::tcp(server->port());
    EXPECT_TRUE(first.closed_by_peer());
    ASSERT_TRUE(second.call(1, 0, cmd::PING));
    EXPECT_EQ(sim.links_opened(), 2u);
    EXPECT_EQ(sim.requests().back().link_number, 2u);
}

TEST_F(SimTcp, ClosingTheLinkThreeWays) {
    auto host = StreamClient::tcp(server->port());
    ASSERT_TRUE(host.call(1, 0, cmd::PING));
    sim.close_link();
    EXPECT_TRUE(host.closed_by_peer());

    auto again = StreamClient::tcp(server->port());
    ASSERT_TRUE(again.call(1, 0, cmd::PING));
    server->close_link();
    EXPECT_TRUE(again.closed_by_peer());

    auto third = StreamClient::tcp(server->port());
    sim.script(cmd::GET_SERIAL).before(frames::bus_fault(0, 2, 128, 0)).close_link();
    third.send(request_bytes(1, 0, cmd::GET_SERIAL));
    auto frames = third.read_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, evt::LOSS_OR_FAULT);
    EXPECT_TRUE(third.closed_by_peer());
    EXPECT_EQ(sim.links_opened(), 3u);
}

TEST_F(SimTcp, EventsReachTheConnectedHost) {
    auto host = StreamClient::tcp(server->port());
    ASSERT_TRUE(sim.wait_for_link(2000ms));
    ASSERT_TRUE(sim.emit_bus_fault(2, 1, 255, 12));
    auto frames = host.read_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, 2);
    EXPECT_EQ(frames[0].payload, (Bytes{1, 255, 12, 0}));
}

TEST_F(SimTcp, PeriodicMessagesGoOutAndGetAnswered) {
    auto host = StreamClient::tcp(server->port());
    auto connected = host.call(1, 0, cmd::CONNECT, cat(cat(u32le(protocol::ISO15765), u32le(0)), u32le(500000)));
    ASSERT_TRUE(connected);
    const std::uint8_t ch = data_of(*connected).at(0);
    auto started = host.call(2, ch, cmd::START_PERIODIC, cat(u32le(20), {0, 0, 7, 0xDF, 0x01, 0x0C}));
    ASSERT_TRUE(started);
    EXPECT_EQ(data_of(*started), Bytes{1});
    auto frames = host.read_frames(3);
    ASSERT_GE(frames.size(), 3u);
    for (const auto& f : frames) EXPECT_EQ(f.payload, (Bytes{0, 0, 7, 0xE8, 0x41, 0x0C, 0x0C, 0x80}));
    const auto bus = sim.bus_traffic();
    ASSERT_GE(bus.size(), 3u);
    EXPECT_TRUE(bus[0].periodic);
}

// Every frame of a long flood arrives whole and in order. How fast it goes is the link
// benchmark's to say (bench/link_bench.cpp); here the bound is only against a stall.
TEST_F(SimTcp, FloodDeliversEveryFrameWhole) {
    auto host = StreamClient::tcp(server->port());
    ASSERT_TRUE(host.call(1, 0, cmd::PING));
    constexpr std::uint64_t COUNT = 600000;
    FloodOptions flood;
    flood.count = COUNT;
    sim.start_flood(flood);
    auto frames = host.read_frames(COUNT, 180000ms);
    ASSERT_EQ(frames.size(), COUNT);
    EXPECT_EQ(frames.back().payload, flood.data);
    EXPECT_EQ(sim.flood_sent(), COUNT);
}

TEST_F(SimTcp, FactoryResetClosesTheLinkOnceItsAnswerIsOut) {
    auto host = StreamClient::tcp(server->port());
    sim.update([](UnitState& u) { u.ble_name = "Workshop"; });
    auto answer = host.call(1, 0, cmd::FACTORY_RESET);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), 0);
    EXPECT_TRUE(host.closed_by_peer());
    EXPECT_EQ(sim.state().ble_name, DEFAULT_BLE_NAME);

    // The access point is back: a new connection is served.
    auto again = StreamClient::tcp(server->port());
    ASSERT_TRUE(again.call(1, 0, cmd::PING));
    EXPECT_EQ(sim.links_opened(), 2u);

    // A refused reset changes nothing, and the link stays.
    sim.script(cmd::FACTORY_RESET).status(status::FAILED);
    auto refused = again.call(2, 0, cmd::FACTORY_RESET);
    ASSERT_TRUE(refused);
    EXPECT_EQ(status_of(*refused), status::FAILED);
    ASSERT_TRUE(again.call(3, 0, cmd::PING));
    EXPECT_FALSE(again.closed_by_peer(100ms));
}

TEST(SimPty, FactoryResetKeepsTheCable) {
    SimCore sim;
    auto started = PtyServer::start(sim);
    ASSERT_TRUE(started) << started.error();
    auto port = StreamClient::serial((*started)->slave_path());
    ASSERT_TRUE(port.ok());
    auto answer = port.call(1, 0, cmd::FACTORY_RESET);
    ASSERT_TRUE(answer);
    EXPECT_EQ(status_of(*answer), 0);
    ASSERT_TRUE(port.call(2, 0, cmd::PING));
    EXPECT_EQ(sim.links_opened(), 1u);
}

TEST(SimPty, HostMayCloseAndReopenThePort) {
    SimCore sim;
    const std::string link = (std::filesystem::temp_directory_path() / fmt::format("zorvik-sim-{}", ::getpid())).string();
    {
        auto started = PtyServer::start(sim, link);
        ASSERT_TRUE(started) << started.error();
        auto& server = *started;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), server->slave_path());
        {
            auto port = StreamClient::serial(link);
            ASSERT_TRUE(port.ok());
            auto answer = port.call(1, 0, cmd::GET_VERSION);
            ASSERT_TRUE(answer);
            EXPECT_EQ(data_of(*answer).size(), 16u);
        }
        // A close and a reopen quicker than the server looks may count as one link; here the
        // host waits for the server to see the port closed.
        const auto deadline = Clock::now() + 2000ms;
        while (server->connected() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(server->connected());
        auto port = StreamClient::serial(server->slave_path());
        ASSERT_TRUE(port.ok());
        ASSERT_TRUE(port.call(7, 0, cmd::PING));
        const auto records = sim.requests();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].link, LinkKind::Serial);
        EXPECT_EQ(records[1].link_number, 2u);
        // Connect is allowed over the cable in USB mode.
        sim.update([](UnitState& u) { u.mode = Mode::Usb; });
        auto connected = port.call(8, 0, cmd::CONNECT, cat(cat(u32le(protocol::CAN), u32le(0)), u32le(500000)));
        ASSERT_TRUE(connected);
        EXPECT_EQ(status_of(*connected), 0);
    }
    struct stat st{};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);  // the symlink went with the server
}

}  // namespace
}  // namespace zorvik::sim::test
