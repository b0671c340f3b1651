// PassThruGetLastError through the loaded library: cut, null pointer, one text per thread.
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "session.hpp"

namespace zorvik::itest {
namespace {

using LastErrorTest = Session;

TEST_F(LastErrorTest, LongSentenceIsCutAt79BytesAndNullKeepsIt) {
    // A refused target of 90 letters and a blank makes a sentence well over 80 bytes.
    const std::string target = std::string(90, 'a') + " b";
    const std::string sentence = target + " is not a COM port, an IP address[:port] or wifi";
    u32 id = 0;
    ASSERT_EQ(api().PassThruOpen(const_cast<char*>(target.c_str()), &id), ERR_DEVICE_NOT_CONNECTED);

    for (int round = 0; round < 2; ++round) {
        char buf[120];
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(api().PassThruGetLastError(buf), STATUS_NOERROR);
        EXPECT_EQ(std::string(buf), sentence.substr(0, 79));
        EXPECT_EQ(buf[80], 'x');  // no more than the 80 bytes of a J2534 buffer
        EXPECT_EQ(api().PassThruGetLastError(nullptr), ERR_NULL_PARAMETER);
    }
}

TEST_F(LastErrorTest, EachThreadReadsItsOwnText) {
    api().PassThruClose(0xFFFFFF00u);
    std::string fresh = "unset";
    std::string other;
    std::thread([&] {
        fresh = last_error();
        u32 channel = 0;
        api().PassThruConnect(0xFFFFFF00u, 1, 0, 500000, &channel);
        other = last_error();
    }).join();
    EXPECT_EQ(fresh, "");
    EXPECT_EQ(other, "protocol 1 is not supported");
    EXPECT_EQ(last_error(), "unknown device handle");
}

// Close on one thread while another waits on the same device for an answer: the waiting call
// lets go within a read slice or two and reports the close.
TEST_F(LastErrorTest, CloseStopsACallInFlight) {
    struct Case {
        const char* name;
        bool disconnect;  // else a connect
    };
    for (const Case c : {Case{"connect answered late", false}, Case{"disconnect never answered", true}}) {
        SCOPED_TRACE(c.name);
        SimUnit& u = unit();
        const u32 device = open_ok(u.tcp_target());
        const u32 channel = connect_ok(device);
        if (c.disconnect) {
            u.core.script(cmd::DISCONNECT).no_answer();
        } else {
            u.core.script(cmd::CONNECT).delay(5s);
        }
        const std::uint8_t command = c.disconnect ? cmd::DISCONNECT : cmd::CONNECT;
        const std::size_t seen = u.requests(command).size();

        Status status = STATUS_NOERROR;
        std::string text;
        Status after_status = STATUS_NOERROR;
        std::string after_text;
        Clock::time_point returned;
        std::thread waiter([&] {
            u32 second = 0;
            status = c.disconnect ? api().PassThruDisconnect(channel)
                                  : api().PassThruConnect(device, sim::protocol::CAN, 0, 500000, &second);
            returned = Clock::now();
            text = last_error();
            // The close took the device's channels out before it stopped this call.
            after_status = api().PassThruDisconnect(channel);
            after_text = last_error();
        });
        ASSERT_TRUE(u.core.wait_for_request(command, 2s, seen + 1));
        const auto closing = Clock::now();
        EXPECT_EQ(close(device), STATUS_NOERROR);
        waiter.join();
        EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(text, "the device was closed while this call was in flight");
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - closing).count(), 1000);
        EXPECT_EQ(after_status, ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(after_text, "unknown channel handle");
    }
}

}  // namespace
}  // namespace zorvik::itest
