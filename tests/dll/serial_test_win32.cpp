// SerialLink on a real Win32 COM port. Runs only when ZORVIK_TEST_COM_PORT names a port
// (e.g. COM7) whose far end echoes every byte back; skipped otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>

#include "serial.hpp"

namespace zorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("ZORVIK_TEST_COM_PORT");
        if (name == nullptr || *name == '\0') GTEST_SKIP() << "ZORVIK_TEST_COM_PORT is not set";
        port = name;
    }

    std::unique_ptr<SerialLink> open_link() {
        auto opened = open_serial(port);
        if (!opened) {
            ADD_FAILURE() << opened.error().text;
            return nullptr;
        }
        return std::move(*opened);
    }

    // Reads with `timeout_ms` until `n` bytes have come or 5 s have passed.
    static Bytes read_up_to(SerialLink& link, std::size_t n, std::uint32_t timeout_ms,
                            std::vector<std::size_t>* sizes = nullptr) {
        Bytes out;
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && steady_clock::now() < deadline) {
            auto r = link.read(timeout_ms);
            if (!r) {
                ADD_FAILURE() << r.error().text;
                break;
            }
            if (sizes && !r->empty()) sizes->push_back(r->size());
            out.insert(out.end(), r->begin(), r->end());
        }
        return out;
    }

    std::string port;
};

TEST_F(ComPortTest, EchoComesBackAndQuietReadsAreEmpty) {
    auto link = open_link();
    ASSERT_NE(link, nullptr);
    const Bytes request = {0x5A, 0x00, 0x01, 0xFF, 0x0A, 0x0D, 0x11, 0x13, 0x1A};
    ASSERT_TRUE(write_all(*link, request).has_value());
    EXPECT_EQ(read_up_to(*link, request.size(), 50), request);

    for (std::uint32_t timeout : {0u, 200u}) {
        const auto started = steady_clock::now();
        auto r = link->read(timeout);
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_TRUE(r->empty()) << "timeout " << timeout;
        EXPECT_LT(steady_clock::now() - started, milliseconds(1000)) << "timeout " << timeout;
    }
}

TEST_F(ComPortTest, TimeoutZeroReturnsWhatIsWaiting) {
    auto link = open_link();
    ASSERT_NE(link, nullptr);
    const Bytes request = {1, 2, 3, 4};
    ASSERT_TRUE(write_all(*link, request).has_value());
    EXPECT_EQ(read_up_to(*link, request.size(), 0), request);
}

TEST_F(ComPortTest, LongInputComesInReadsOfAtMost1024Bytes) {
    auto link = open_link();
    ASSERT_NE(link, nullptr);
    Bytes burst(3000);
    std::iota(burst.begin(), burst.end(), std::uint8_t{0});
    ASSERT_TRUE(write_all(*link, burst).has_value());
    std::vector<std::size_t> sizes;
    EXPECT_EQ(read_up_to(*link, burst.size(), 50, &sizes), burst);
    EXPECT_THAT(sizes, ::testing::Each(::testing::Le(SERIAL_READ_MAX)));
}

TEST_F(ComPortTest, InputFromBeforeTheOpenIsDiscarded) {
    {
        // Leave an echo unread in the port, and see it arrive.
        SerialSettings settings;
        auto raw = open_serial_port(port, settings);
        ASSERT_TRUE(raw.has_value()) << raw.error().text;
        const Bytes stale = {'s', 't', 'a', 'l', 'e'};
        (void)(*raw)->set_timeout(milliseconds(5000));
        auto put = (*raw)->write_some(stale);
        ASSERT_TRUE(put.has_value()) << put.error().text;
        ASSERT_EQ(*put, stale.size());
        const auto deadline = steady_clock::now() + std::chrono::seconds(5);
        std::uint32_t waiting = 0;
        while (waiting < stale.size() && steady_clock::now() < deadline) {
            auto w = (*raw)->bytes_waiting();
            ASSERT_TRUE(w.has_value()) << w.error().text;
            waiting = *w;
            std::this_thread::sleep_for(milliseconds(10));
        }
        EXPECT_EQ(waiting, stale.size());
    }
    auto link = open_link();
    ASSERT_NE(link, nullptr);
    auto r = link->read(50);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r->empty());
}

TEST(ComPortOpen, MissingPortGivesTheSystemText) {
    auto r = open_serial("COM250");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text, ::testing::HasSubstr("(os error "));
}

}  // namespace
}  // namespace zorvik
