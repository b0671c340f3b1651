// SerialLink's rules over a scripted port: which time-out each read and write sets, and what
// a port failure becomes.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "serial.hpp"

namespace zorvik {
namespace {

using std::chrono::milliseconds;

// Records every call; answers from queues the test fills.
struct PortScript {
    std::vector<std::string> calls;
    std::vector<milliseconds> timeouts;
    std::vector<std::size_t> read_sizes;
    std::vector<std::uint8_t> written;
    std::expected<std::uint32_t, SerialError> waiting = 0u;
    std::deque<std::expected<std::vector<std::uint8_t>, SerialError>> reads;
    std::optional<SerialError> set_timeout_error, write_error, flush_error;
    std::size_t write_max = SIZE_MAX;  // bytes one write takes
};

class ScriptedPort final : public SerialPort {
public:
    explicit ScriptedPort(PortScript& s) : s_(s) {}

    std::expected<void, SerialError> discard_input() override {
        s_.calls.push_back("discard");
        return {};
    }
    std::expected<std::uint32_t, SerialError> bytes_waiting() override {
        s_.calls.push_back("waiting");
        return s_.waiting;
    }
    std::expected<void, SerialError> set_timeout(milliseconds t) override {
        s_.calls.push_back("timeout");
        s_.timeouts.push_back(t);
        if (s_.set_timeout_error) return std::unexpected(*s_.set_timeout_error);
        return {};
    }
    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buf) override {
        s_.calls.push_back("read");
        s_.read_sizes.push_back(buf.size());
        if (s_.reads.empty()) return std::unexpected(SerialError{SerialError::Kind::TimedOut, "timed out"});
        auto next = std::move(s_.reads.front());
        s_.reads.pop_front();
        if (!next) return std::unexpected(next.error());
        const std::size_t n = std::min(next->size(), buf.size());
        std::copy_n(next->begin(), n, buf.begin());
        return n;
    }
    std::expected<std::size_t, SerialError> write_some(std::span<const std::uint8_t> bytes) override {
        s_.calls.push_back("write");
        if (s_.write_error) return std::unexpected(*s_.write_error);
        const std::size_t n = std::min(bytes.size(), s_.write_max);
        s_.written.insert(s_.written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::expected<void, SerialError> flush() override {
        s_.calls.push_back("flush");
        if (s_.flush_error) return std::unexpected(*s_.flush_error);
        return {};
    }

private:
    PortScript& s_;
};

class SerialLinkTest : public ::testing::Test {
protected:
    PortScript script;
    SerialLink link{std::make_unique<ScriptedPort>(script)};
};

using Calls = std::vector<std::string>;

TEST_F(SerialLinkTest, TimeoutZeroWithNothingWaitingDoesNotTouchThePort) {
    auto r = link.read(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(script.calls, Calls{"waiting"});
}

TEST_F(SerialLinkTest, TimeoutZeroWithBytesWaitingReadsThemWithOneMillisecond) {
    script.waiting = 3u;
    script.reads.push_back(std::vector<std::uint8_t>{7, 8, 9});
    auto r = link.read(0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_EQ(script.calls, (Calls{"waiting", "timeout", "read"}));
    EXPECT_EQ(script.timeouts, std::vector<milliseconds>{milliseconds(1)});
}

TEST_F(SerialLinkTest, ReadTimeoutIsTheSliceCappedAtFifty) {
    for (std::uint32_t t : {1u, 7u, 50u, 51u, 200u, 0xFFFFFFFFu}) (void)link.read(t);
    EXPECT_EQ(script.timeouts, (std::vector<milliseconds>{milliseconds(1), milliseconds(7), milliseconds(50),
                                                          milliseconds(50), milliseconds(50), milliseconds(50)}));
    EXPECT_EQ(script.read_sizes, std::vector<std::size_t>(6, SERIAL_READ_MAX));
}

TEST_F(SerialLinkTest, PortFailuresBecomeEmptyReadsOrLinkErrors) {
    script.set_timeout_error = SerialError{SerialError::Kind::Other, "cannot set"};  // ignored
    script.reads.push_back(std::unexpected(SerialError{SerialError::Kind::TimedOut, "timed out"}));
    script.reads.push_back(std::unexpected(SerialError{SerialError::Kind::Other, "Access is denied. (os error 5)"}));

    auto quiet = link.read(20);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_TRUE(quiet->empty());

    auto broken = link.read(20);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text, "Access is denied. (os error 5)");

    script.waiting = std::unexpected(SerialError{SerialError::Kind::Other, "gone (os error 22)"});
    auto unknown = link.read(0);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text, "gone (os error 22)");
}

TEST_F(SerialLinkTest, WritesWaitInSlicesAndFlushOnceTheLastByteIsOut) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    script.write_max = 2;
    ASSERT_TRUE(write_all(link, bytes).has_value());
    EXPECT_EQ(script.calls, (Calls{"timeout", "write", "timeout", "write", "flush"}));
    EXPECT_EQ(script.timeouts, (std::vector<milliseconds>{milliseconds(50), milliseconds(50)}));
    EXPECT_EQ(script.written, bytes);

    script.calls.clear();
    script.timeouts.clear();
    for (std::uint32_t t : {0u, 7u, 200u}) ASSERT_TRUE(link.write_some(std::span(bytes).first(1), t).has_value());
    EXPECT_EQ(script.timeouts, (std::vector<milliseconds>{milliseconds(1), milliseconds(7), milliseconds(50)}));
}

TEST_F(SerialLinkTest, WriteAndFlushFailuresAreReturned) {
    const std::vector<std::uint8_t> bytes = {1};
    script.flush_error = SerialError{SerialError::Kind::Other, "flush failed (os error 31)"};
    auto f = write_all(link, bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().text, "flush failed (os error 31)");

    script.calls.clear();
    script.write_error = SerialError{SerialError::Kind::Other, "Access is denied. (os error 5)"};
    auto w = write_all(link, bytes);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text, "Access is denied. (os error 5)");
    EXPECT_EQ(script.calls, (Calls{"timeout", "write"}));
}

// A port that takes nothing is a quiet slice; only the deadline makes it a failed send, worded
// with the facility's time-out text.
TEST_F(SerialLinkTest, APortThatTakesNothingFailsAtTheDeadlineWithTheTimeoutText) {
    const std::vector<std::uint8_t> bytes = {1};
    script.write_error = SerialError{SerialError::Kind::TimedOut, "timed out"};
    auto quiet = link.write_some(bytes, 50);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(*quiet, 0u);
    auto late = send_all(link, bytes, std::chrono::steady_clock::now());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().error.text, serial_timeout_error().text);
    EXPECT_FALSE(late.error().stopped);
}

}  // namespace
}  // namespace zorvik
