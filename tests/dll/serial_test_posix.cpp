// SerialLink on a real termios port: a pseudo-terminal whose master side plays the interface.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>

#include "serial.hpp"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        slave_path = name;
        // Raw from the start, so that bytes written before the link opens are not echoed back.
        termios t{};
        ASSERT_EQ(::tcgetattr(master, &t), 0);
        ::cfmakeraw(&t);
        ASSERT_EQ(::tcsetattr(master, TCSANOW, &t), 0);
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
    }

    void open_link() {
        auto opened = open_serial(slave_path);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        link = std::move(*opened);
    }

    void interface_sends(const Bytes& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    Bytes interface_receives(std::size_t n) {
        Bytes out;
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Reads with `timeout_ms` until `n` bytes have come or 5 s have passed.
    Bytes link_reads(std::size_t n, std::uint32_t timeout_ms, std::vector<std::size_t>* sizes = nullptr) {
        Bytes out;
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && steady_clock::now() < deadline) {
            auto r = link->read(timeout_ms);
            if (!r) {
                ADD_FAILURE() << r.error().text;
                break;
            }
            if (sizes && !r->empty()) sizes->push_back(r->size());
            out.insert(out.end(), r->begin(), r->end());
        }
        return out;
    }

    int master = -1;
    std::string slave_path;
    std::unique_ptr<SerialLink> link;
};

TEST_F(PtyTest, BytesTravelBothWays) {
    ASSERT_NO_FATAL_FAILURE(open_link());
    const Bytes request = {0x5A, 0x00, 0x01, 0xFF, 0x0A, 0x0D, 0x11, 0x13, 0x03};  // control bytes pass raw
    ASSERT_TRUE(write_all(*link, request).has_value());
    EXPECT_EQ(interface_receives(request.size()), request);

    const Bytes answer = {0xA5, 0x0D, 0x0A, 0x7F, 0x04, 0x1A};
    ASSERT_NO_FATAL_FAILURE(interface_sends(answer));
    EXPECT_EQ(link_reads(answer.size(), 50), answer);
}

TEST_F(PtyTest, ReadsWithNothingWaitingComeBackEmptyWithoutWaitingLong) {
    ASSERT_NO_FATAL_FAILURE(open_link());
    for (std::uint32_t timeout : {0u, 200u}) {
        const auto started = steady_clock::now();
        auto r = link->read(timeout);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_TRUE(r->empty());
        EXPECT_LT(steady_clock::now() - started, milliseconds(1000)) << "timeout " << timeout;
    }
}

TEST_F(PtyTest, TimeoutZeroReturnsWhatIsWaiting) {
    ASSERT_NO_FATAL_FAILURE(open_link());
    const Bytes answer = {1, 2, 3, 4};
    ASSERT_NO_FATAL_FAILURE(interface_sends(answer));
    EXPECT_EQ(link_reads(answer.size(), 0), answer);
}

TEST_F(PtyTest, LongInputComesInReadsOfAtMost1024Bytes) {
    ASSERT_NO_FATAL_FAILURE(open_link());
    Bytes burst(3000);
    std::iota(burst.begin(), burst.end(), std::uint8_t{0});
    ASSERT_NO_FATAL_FAILURE(interface_sends(burst));
    std::vector<std::size_t> sizes;
    EXPECT_EQ(link_reads(burst.size(), 50, &sizes), burst);
    EXPECT_THAT(sizes, ::testing::Each(::testing::Le(SERIAL_READ_MAX)));
    EXPECT_GE(sizes.size(), 3u);
}

TEST_F(PtyTest, InputFromBeforeTheOpenIsDiscarded) {
    // A second opener sees the stale bytes arrive, so they are surely in the input queue.
    const int watcher = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_NO_FATAL_FAILURE(interface_sends(Bytes{'s', 't', 'a', 'l', 'e'}));
    pollfd p{watcher, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_NO_FATAL_FAILURE(open_link());
    ::close(watcher);

    ASSERT_NO_FATAL_FAILURE(interface_sends(Bytes{'f', 'r', 'e', 's', 'h'}));
    EXPECT_EQ(link_reads(5, 50), (Bytes{'f', 'r', 'e', 's', 'h'}));
    auto more = link->read(50);
    ASSERT_TRUE(more.has_value());
    EXPECT_TRUE(more->empty());
}

// The far end going away must surface as a link error, not as a link that is quiet forever.
TEST_F(PtyTest, HangUpIsAnError) {
    ASSERT_NO_FATAL_FAILURE(open_link());
    ::close(master);
    master = -1;
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    std::expected<Bytes, LinkError> r;
    do {
        r = link->read(50);
    } while (r.has_value() && steady_clock::now() < deadline);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().text.empty());
}

TEST(SerialOpen, MissingPortGivesTheSystemText) {
    auto r = open_serial("/dev/zorvik-no-such-port");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text, ::testing::EndsWith("(os error 2)"));
}

TEST(SerialOpen, NonTerminalIsRefused) {
    auto r = open_serial("/dev/null");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text, ::testing::HasSubstr("(os error"));
}

}  // namespace
}  // namespace zorvik
