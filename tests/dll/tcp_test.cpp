// TcpLink against a real listener on 127.0.0.1 playing the interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <regex>
#include <thread>

#include "loopback_listener.hpp"
#include "tcp.hpp"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::LoopbackListener;
using test::LoopbackPeer;

// "<system message> (os error N)"
bool is_os_error_text(const std::string& text) {
    return std::regex_match(text, std::regex(R"(.+ \(os error -?[0-9]+\))"));
}

SocketAddress loopback(std::uint16_t port) { return SocketAddress::v4(127, 0, 0, 1, port); }

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{0});
    return v;
}

class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.listening());
        auto opened = open_tcp(loopback(listener.port()));
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        link = std::move(*opened);
        peer = listener.accept();
        ASSERT_NE(peer, nullptr);
    }

    // Reads with `timeout_ms` until `n` bytes have come or 5 s have passed; every read's size
    // goes to `sizes`.
    std::vector<std::uint8_t> read_until(std::size_t n, std::uint32_t timeout_ms, std::vector<std::size_t>& sizes) {
        std::vector<std::uint8_t> out;
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && steady_clock::now() < deadline) {
            auto r = link->read(timeout_ms);
            if (!r) {
                ADD_FAILURE() << r.error().text;
                break;
            }
            if (r->empty()) continue;
            sizes.push_back(r->size());
            out.insert(out.end(), r->begin(), r->end());
        }
        return out;
    }

    LoopbackListener listener;
    std::unique_ptr<TcpLink> link;
    std::unique_ptr<LoopbackPeer> peer;
};

TEST_F(TcpLinkTest, ReadsWithNothingWaitingComeBackEmptyWithoutWaitingLong) {
    for (std::uint32_t timeout : {0u, 200u}) {
        const auto started = steady_clock::now();
        auto r = link->read(timeout);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_TRUE(r->empty()) << "timeout " << timeout;
        // At most one 50 ms slice; bounded generously.
        EXPECT_LT(steady_clock::now() - started, milliseconds(1000)) << "timeout " << timeout;
    }
}

TEST_F(TcpLinkTest, BytesTravelBothWays) {
    const std::vector<std::uint8_t> request = {0x5A, 0x01, 0x02, 0x03};
    ASSERT_TRUE(write_all(*link, request).has_value());
    EXPECT_EQ(peer->receive(request.size(), milliseconds(5000)), request);

    const std::vector<std::uint8_t> answer = {0xA5, 0x10, 0x20};
    ASSERT_TRUE(peer->send_all(answer));
    std::vector<std::size_t> sizes;
    EXPECT_EQ(read_until(answer.size(), 50, sizes), answer);
}

TEST_F(TcpLinkTest, ByteAlreadyWaitingIsReadWithTimeoutZero) {
    const std::vector<std::uint8_t> answer = {1, 2, 3};
    ASSERT_TRUE(peer->send_all(answer));
    std::vector<std::size_t> sizes;
    EXPECT_EQ(read_until(answer.size(), 0, sizes), answer);
}

TEST_F(TcpLinkTest, BurstComesBackInReadsOfAtMost1500Bytes) {
    const auto burst = counting_bytes(4000);
    ASSERT_TRUE(peer->send_all(burst));
    std::vector<std::size_t> sizes;
    EXPECT_EQ(read_until(burst.size(), 50, sizes), burst);
    EXPECT_THAT(sizes, ::testing::Each(::testing::Le(TCP_READ_MAX)));
    EXPECT_GE(sizes.size(), 3u);
}

TEST_F(TcpLinkTest, PeerClosingIsTheDeviceClosedTheConnection) {
    peer.reset();
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    std::expected<std::vector<std::uint8_t>, LinkError> r;
    do {
        r = link->read(50);
    } while (r.has_value() && r->empty() && steady_clock::now() < deadline);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "the device closed the connection");
}

// A peer that went away makes writes fail with the OS's text; with POSIX sockets the write
// must not raise SIGPIPE, which would end this test program.
TEST_F(TcpLinkTest, WritingToAClosedPeerFailsWithTheSystemText) {
    peer.reset();
    const std::vector<std::uint8_t> bytes(64, 0x55);
    std::expected<void, LinkError> w;
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    do {
        w = write_all(*link, bytes);
        std::this_thread::sleep_for(milliseconds(10));
    } while (w.has_value() && steady_clock::now() < deadline);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(is_os_error_text(w.error().text)) << w.error().text;
}

// A peer that stops reading: the socket's buffers fill and the send waits in slices, ending
// at its deadline with the system's time-out text, or at once when its stop flag goes up.
TEST_F(TcpLinkTest, SendToAPeerThatStoppedReadingEndsAtItsDeadlineOrItsStopFlag) {
    const std::vector<std::uint8_t> bytes(64 * 1024 * 1024, 0x55);  // more than any socket buffer
    auto start = steady_clock::now();
    auto late = send_all(*link, bytes, start + milliseconds(300));
    ASSERT_FALSE(late.has_value());
    EXPECT_FALSE(late.error().stopped);
    EXPECT_EQ(late.error().error.text, link->send_timed_out().text);
    EXPECT_TRUE(is_os_error_text(late.error().error.text)) << late.error().error.text;
    EXPECT_GE(steady_clock::now() - start, milliseconds(299));  // the last millisecond is one quick try
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));

    std::atomic<bool> stop{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(milliseconds(200));
        stop = true;
    });
    start = steady_clock::now();
    auto stopped = send_all(*link, bytes, start + std::chrono::seconds(30), &stop);
    raiser.join();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().stopped);
    EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
}

TEST(TcpOpen, RefusedConnectionGivesTheSystemText) {
    std::uint16_t port;
    {
        LoopbackListener listener;
        ASSERT_TRUE(listener.listening());
        port = listener.port();
    }
    auto r = open_tcp(loopback(port));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_os_error_text(r.error().text)) << r.error().text;
}

}  // namespace
}  // namespace zorvik
