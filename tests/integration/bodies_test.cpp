// The bodies in-process, for what the boundary hides: sentences longer than the 80 bytes
// PassThruGetLastError hands out, and the receive state a connect forgets (only reads, which
// are not part of this suite, would show it to an application).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "bodies.hpp"
#include "device.hpp"
#include "last_error.hpp"
#include "os_error.hpp"
#include "registry.hpp"
#include "scripted_transport.hpp"
#include "session.hpp"

namespace zorvik {
namespace {

using test::Bytes;
using test::concat;
using test::event_bytes;
using test::response_bytes;

TEST(Bodies, SentencesLongerThanTheBuffer) {
    std::uint16_t closed_port = 0;
    {
        sim::SimCore core;
        auto server = sim::TcpServer::start(core, "127.0.0.1", 0);
        ASSERT_TRUE(server) << server.error();
        closed_port = (*server)->port();
    }
    const std::string address = fmt::format("127.0.0.1:{}", closed_port);
    std::uint32_t id = 0;
    EXPECT_EQ(open_device(address.c_str(), &id), ERR_DEVICE_NOT_CONNECTED);
    // A thread keeps the 79 bytes that PassThruGetLastError can give.
    EXPECT_EQ(last_error_text(),
              fmt::format("{} could not be reached ({}): this PC must be joined to the device's WiFi access point",
                          address, os_error_text(ECONNREFUSED))
                  .substr(0, 79));

    sim::SimCore core;
    core.update([](sim::UnitState& u) { u.mode = sim::Mode::Usb; });
    auto server = sim::TcpServer::start(core, "127.0.0.1", 0);
    ASSERT_TRUE(server) << server.error();
    ASSERT_EQ(open_device((*server)->address().c_str(), &id), STATUS_NOERROR);
    EXPECT_EQ(last_error_text(), itest::WIFI_NOTE);
    std::uint32_t channel = 0;
    EXPECT_EQ(connect_channel(id, CAN, 0, 500000, &channel), ERR_NOT_SUPPORTED);
    EXPECT_EQ(last_error_text(),
              std::string("the device is in USB mode: switch it to WiFi mode in the ZORVIK configuration app").substr(0, 79));
    EXPECT_EQ(close_device(id), STATUS_NOERROR);
}

TEST(Bodies, NewChannelStartsWithoutTheOldOnesMessagesButKeepsItsFault) {
    auto script = std::make_shared<test::LinkScript>();
    script->answer_requests([](const Frame& request) -> std::optional<Bytes> {
        if (request.command == CMD_CONNECT) {
            // The old session's message comes before the answer, the new channel's first one
            // right behind it in the same read.
            return concat({event_bytes(2, EVT_RX_MESSAGE, Bytes{0, 0, 0x07, 0xE8, 0x01}),
                           response_bytes(request.seq, 0, Bytes{2}),
                           event_bytes(2, EVT_RX_MESSAGE, Bytes{0, 0, 0x07, 0xE8, 0x02})});
        }
        // The earlier session's last traffic on device channel 2 comes in with this answer.
        return concat({event_bytes(2, EVT_RX_MESSAGE, Bytes{0, 0, 0x07, 0xE8, 0x02, 0x41, 0x00}),
                       event_bytes(2, EVT_LOSS_OR_FAULT, Bytes{4, 3, 0, 0}),
                       event_bytes(2, EVT_TX_REPORT, Bytes{0x34, 0x12, 0, 0}),
                       event_bytes(2, EVT_LOSS_OR_FAULT, Bytes{1, 255, 12, 0}),
                       response_bytes(request.seq, 0)});
    });
    Device device(script->transport());
    device.set_target("scripted", false);
    ASSERT_TRUE(device.call(0, CMD_PING, {}, 500));
    ASSERT_TRUE(has_messages(device, 2));
    ASSERT_EQ(device.tx_reports.count(2), 1u);
    const std::uint32_t device_id = register_device(std::move(device));

    std::uint32_t channel_id = 0;
    ASSERT_EQ(connect_channel(device_id, ISO15765, 0, 500000, &channel_id), STATUS_NOERROR);
    auto entry = device_by_id(device_id);
    ASSERT_TRUE(entry);
    {
        std::lock_guard lock(entry->device->mutex);
        const Device& d = entry->device->device;
        // Only the new channel's own message: not the old ones, nor the old loss report.
        ASSERT_EQ(d.channels.count(2), 1u);
        const ChannelState& state = d.channels.at(2);
        ASSERT_EQ(state.queue.size(), 1u);
        EXPECT_EQ(state.queue.front().frame.payload.back(), 0x02);
        EXPECT_FALSE(state.overflow);
        EXPECT_EQ(state.loss.reason, LOSS_NONE);
        EXPECT_EQ(d.tx_reports.count(2), 0u);
        EXPECT_EQ(d.faults.count(2), 1u);  // the bus is still in the state it reported
    }
    auto route = registry_lookup_channel(channel_id);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->device_channel, 2);
    EXPECT_EQ(close_device(device_id), STATUS_NOERROR);
}

}  // namespace
}  // namespace zorvik
