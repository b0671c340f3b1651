#pragma once

// Drives a SimCore the way a host would: request frames in through encode_frame, everything
// the unit sends out through FrameDecoder. In-process (a SimCore::Link) or over TCP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "sim_core.hpp"
#include "test_data.hpp"

namespace zorvik::sim::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The known frames of tests/data/frames.txt, by description.
inline const std::map<std::string, Bytes>& vectors() {
    static const std::map<std::string, Bytes> all = [] {
        std::map<std::string, Bytes> out;
        std::ifstream in(zorvik::test::test_data_dir() + "/frames.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const auto tab = line.find('\t');
            if (tab != std::string::npos) out[line.substr(0, tab)] = zorvik::test::from_hex(line.substr(tab + 1));
        }
        return out;
    }();
    return all;
}

inline const Bytes& vec(const std::string& description) {
    static const Bytes none;
    auto it = vectors().find(description);
    EXPECT_NE(it, vectors().end()) << "no vector \"" << description << "\"";
    return it == vectors().end() ? none : it->second;
}

inline Bytes request_bytes(std::uint16_t seq, std::uint8_t channel, std::uint8_t command,
                           const Bytes& payload = {}) {
    return *encode_frame(FrameType::Request, seq, channel, command, payload);
}

inline Bytes u32le(std::uint32_t v) {
    Bytes out;
    put_u32(out, v);
    return out;
}

inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::uint8_t status_of(const Frame& response) {
    return response.payload.empty() ? 0xFF : response.payload[0];
}

inline Bytes data_of(const Frame& response) {
    return response.payload.size() < 4 ? Bytes{} : Bytes(response.payload.begin() + 4, response.payload.end());
}

// A host on an in-process link.
class CoreHost {
public:
    explicit CoreHost(SimCore& sim, LinkKind kind = LinkKind::Tcp)
        : link_(sim.open_link(kind, [] {})) {}

    void send_raw(const Bytes& bytes) { link_->receive(bytes); }
    std::uint16_t send(std::uint8_t channel, std::uint8_t command, const Bytes& payload = {}) {
        seq_ = static_cast<std::uint16_t>(seq_ == 0xFFFF ? 1 : seq_ + 1);
        send_raw(request_bytes(seq_, channel, command, payload));
        return seq_;
    }
    Bytes take_bytes() {
        Bytes out;
        link_->take_output(out, 1 << 20);
        return out;
    }
    // Frames due now.
    std::vector<Frame> take() { return decoder_.push_all(take_bytes()); }
    // Frames until at least n have come, or the time-out passed.
    std::vector<Frame> wait(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
        std::vector<Frame> out;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto& f : take()) out.push_back(std::move(f));
            if (out.size() >= n || Clock::now() >= deadline) return out;
            std::this_thread::sleep_until(std::min(deadline, std::max(link_->next_due(), Clock::now() + 1ms)));
        }
    }
    // Frames until nothing more is scheduled: also what comes after the vehicle's response time.
    std::vector<Frame> settle(std::chrono::milliseconds timeout = 2000ms) {
        std::vector<Frame> out;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (auto& f : take()) out.push_back(std::move(f));
            const auto due = link_->next_due();
            if (due == Clock::time_point::max() || Clock::now() >= deadline) return out;
            std::this_thread::sleep_until(std::min(deadline, std::max(due, Clock::now() + 1ms)));
        }
    }
    // One request; the frames it caused at once (response first unless scripted otherwise).
    std::vector<Frame> exchange(std::uint8_t channel, std::uint8_t command, const Bytes& payload = {}) {
        send(channel, command, payload);
        return take();
    }
    // One request whose response must come at once; returns it.
    Frame call(std::uint8_t channel, std::uint8_t command, const Bytes& payload = {}) {
        const std::uint16_t seq = send(channel, command, payload);
        for (auto& f : take()) {
            if (f.frame_type == FrameType::Response && f.seq == seq) return f;
        }
        ADD_FAILURE() << "no response to command " << int(command);
        return Frame{};
    }
    std::uint8_t connect(std::uint32_t protocol, std::uint32_t flags = 0, std::uint32_t baud = 500000) {
        const Frame r = call(0, cmd::CONNECT, cat(cat(u32le(protocol), u32le(flags)), u32le(baud)));
        EXPECT_EQ(status_of(r), 0);
        const Bytes d = data_of(r);
        return d.empty() ? 0 : d[0];
    }
    SimCore::Link& link() { return *link_; }
    const FrameDecoder& decoder() const { return decoder_; }
    std::uint16_t last_seq() const { return seq_; }

private:
    std::unique_ptr<SimCore::Link> link_;
    FrameDecoder decoder_;
    std::uint16_t seq_ = 0;
};

inline Bytes write_payload(const Bytes& data, std::uint32_t tx_flags = 0) {
    return cat(cat(u32le(tx_flags), u32le(static_cast<std::uint32_t>(data.size()))), data);
}

// A host on a byte stream: a TCP socket or the slave side of the simulator's pty.
class StreamClient {
public:
    static StreamClient tcp(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        return StreamClient(ok ? fd : (::close(fd), -1));
    }
    static StreamClient serial(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        return StreamClient(fd);
    }
    StreamClient(StreamClient&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)) {}
    ~StreamClient() { close(); }
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Frames until at least n have come, the peer closed, or the time-out passed.
    std::vector<Frame> read_frames(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
        std::vector<Frame> out;
        const auto deadline = Clock::now() + timeout;
        while (out.size() < n && !eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
            if (got <= 0) {
                eof_ = true;
                break;
            }
            decoder_.push_all({buf_.data(), static_cast<std::size_t>(got)}, out);
        }
        return out;
    }
    // One request; its response (other frames before it are dropped), or none.
    std::optional<Frame> call(std::uint16_t seq, std::uint8_t channel, std::uint8_t command,
                              const Bytes& payload = {}) {
        send(request_bytes(seq, channel, command, payload));
        const auto deadline = Clock::now() + 2000ms;
        while (Clock::now() < deadline && !eof_) {
            for (auto& f : read_frames(1, 100ms)) {
                if (f.frame_type == FrameType::Response && f.seq == seq) return f;
            }
        }
        return std::nullopt;
    }
    // True once the peer has closed the connection (waits up to the time-out for it).
    bool closed_by_peer(std::chrono::milliseconds timeout = 2000ms) {
        const auto deadline = Clock::now() + timeout;
        while (!eof_ && Clock::now() < deadline) read_frames(SIZE_MAX, 50ms);
        return eof_;
    }

private:
    explicit StreamClient(int fd) : fd_(fd), buf_(256 * 1024) {}
    int fd_;
    std::vector<std::uint8_t> buf_;
    bool eof_ = false;
    FrameDecoder decoder_;
};

}  // namespace zorvik::sim::test
