#pragma once

// The POSIX plumbing the two servers share: an owned file descriptor, a wake-up event, and the
// session that moves bytes between one non-blocking descriptor and a SimCore::Link.

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_core.hpp"

namespace zorvik::sim {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// An eventfd that any thread can raise to end a server's poll early.
class WakeEvent {
public:
    WakeEvent();
    bool ok() const { return static_cast<bool>(fd_); }
    void notify() const;
    void drain() const;
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// "what: system message (os error N)"
std::string os_error_text(const std::string& what, int err);

// One connected host on one descriptor (a TCP socket or a pty master).
class FdSession {
public:
    FdSession(int fd, bool is_socket, std::unique_ptr<SimCore::Link> link);

    // Takes what the simulator has due and writes as much as the descriptor accepts.
    // False when the session is over (write failure, or the simulator closed the link and
    // everything before the close is written).
    bool pump_output();
    // Reads what is waiting and hands it to the simulator. False on end of stream or failure.
    bool read_input();
    // The events to poll for, and how long the poll may wait (milliseconds, -1 = no limit).
    short poll_events() const;
    int poll_timeout_ms() const;

private:
    int fd_;
    bool is_socket_;
    std::unique_ptr<SimCore::Link> link_;
    std::vector<std::uint8_t> out_;
    std::size_t sent_ = 0;
};

}  // namespace zorvik::sim
