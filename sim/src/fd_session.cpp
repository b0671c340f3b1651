/*
 * Moves bytes between one non-blocking descriptor and a SimCore::Link, and supplies the owned
 * descriptor and eventfd wake-up that the servers build on. A server loop calls pump_output, then
 * polls with poll_events and poll_timeout_ms, then calls read_input when the descriptor is
 * readable. Output comes from the link in batches of up to BATCH_BYTES into out_, and sent_ marks
 * how much the descriptor has taken, so a partial write resumes there. FdSession keeps the
 * descriptor as a plain int and does not close it.
 */
#include "fd_session.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorvik::sim {
namespace {

constexpr std::size_t BATCH_BYTES = 256 * 1024;
// Caps each poll so the link is looked at at least once a second.
constexpr int MAX_WAIT_MS = 1000;

}  // namespace

// Closes whatever this one held, takes over the other's descriptor and leaves the other empty.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Non-blocking, so drain returns at once when nothing is pending; a failed eventfd leaves ok()
// false.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeEvent::notify() const {
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing to do on failure.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::drain() const {
    std::uint64_t value = 0;
    // One read resets the counter to zero, however many notifies came before it.
    [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
}

std::string os_error_text(const std::string& what, int err) {
    return fmt::format("{}: {} (os error {})", what, std::strerror(err), err);
}

FdSession::FdSession(int fd, bool is_socket, std::unique_ptr<SimCore::Link> link)
    : fd_(fd), is_socket_(is_socket), link_(std::move(link)) {}

bool FdSession::pump_output() {
    for (;;) {
        // A new batch is fetched only once the last is fully written, so bytes never reorder.
        if (sent_ == out_.size()) {
            out_.clear();
            sent_ = 0;
            link_->take_output(out_, BATCH_BYTES);
            if (out_.empty()) return !link_->close_requested();
        }
        while (sent_ < out_.size()) {
            const std::size_t left = out_.size() - sent_;
            // MSG_NOSIGNAL makes a closed peer an error rather than SIGPIPE; a pty master takes a
            // plain write.
            const ssize_t n = is_socket_ ? ::send(fd_, out_.data() + sent_, left, MSG_NOSIGNAL)
                                         : ::write(fd_, out_.data() + sent_, left);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The host is not reading fast enough; a close still goes ahead.
                return !link_->close_requested();
            }
            // A zero-length write or any other error ends the session.
            return false;
        }
        if (link_->close_requested()) return false;
    }
}

bool FdSession::read_input() {
    std::uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            link_->receive({buf, static_cast<std::size_t>(n)});
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting is not an error; only a read of 0 bytes, end of stream, or a real
        // failure returns false.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

short FdSession::poll_events() const {
    // While the link pauses reading, POLLIN is left out so the host's bytes wait in the
    // descriptor.
    const short in = link_->reading_paused() ? 0 : POLLIN;
    return static_cast<short>(in | (sent_ < out_.size() ? POLLOUT : 0));
}

int FdSession::poll_timeout_ms() const {
    if (sent_ < out_.size()) return MAX_WAIT_MS;  // POLLOUT ends the wait
    const Clock::time_point due = link_->next_due();
    const Clock::time_point now = Clock::now();
    if (due <= now) return 0;
    if (due - now > std::chrono::milliseconds(MAX_WAIT_MS)) return MAX_WAIT_MS;
    // Round up, so that the poll does not end just before the output is due.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    // Due in 2300 µs gives 3 ms, where rounding down to 2 would wake early and poll again.
    return static_cast<int>((us + 999) / 1000);
}

}  // namespace zorvik::sim
