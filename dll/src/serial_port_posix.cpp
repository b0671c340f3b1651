// The serial-port facility on termios. Time-outs are done with poll(), not VMIN/VTIME, so
// that the same code works on USB serial adapters and on pseudo-terminals.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "os_error.hpp"
#include "serial.hpp"
#include "tcp.hpp"

namespace zorvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

SerialError os_failure(int code) { return SerialError{SerialError::Kind::Other, os_error_text(code)}; }
SerialError timed_out() { return SerialError{SerialError::Kind::TimedOut, os_error_text(ETIMEDOUT)}; }

struct BaudCode {
    std::uint32_t rate;
    speed_t code;
};

constexpr BaudCode BAUD_CODES[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {2000000, B2000000},
};

std::optional<speed_t> baud_code(std::uint32_t rate) {
    for (const auto& b : BAUD_CODES) {
        if (b.rate == rate) return b.code;
    }
    return std::nullopt;
}

int millis_left(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until `deadline`: true when ready, false on time-out.
std::expected<bool, SerialError> wait_for(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, millis_left(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return std::unexpected(os_failure(errno));
    }
}

class PosixSerialPort final : public SerialPort {
public:
    PosixSerialPort(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    ~PosixSerialPort() override { ::close(fd_); }
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    std::expected<void, SerialError> discard_input() override {
        if (::tcflush(fd_, TCIFLUSH) != 0) return std::unexpected(os_failure(errno));
        return {};
    }

    std::expected<std::uint32_t, SerialError> bytes_waiting() override {
        // FIONREAD counts only what the line discipline holds (4 KiB at most); a poll first moves
        // in what the driver has already received, so that a look at the port sees all of it.
        pollfd p{fd_, POLLIN, 0};
        (void)::poll(&p, 1, 0);
        int n = 0;
        if (::ioctl(fd_, FIONREAD, &n) != 0) return std::unexpected(os_failure(errno));
        return static_cast<std::uint32_t>(n < 0 ? 0 : n);
    }

    std::expected<void, SerialError> set_timeout(std::chrono::milliseconds timeout) override {
        timeout_ = timeout;
        return {};
    }

    std::expected<std::size_t, SerialError> read(std::span<std::uint8_t> buf) override {
        const auto deadline = SteadyClock::now() + timeout_;
        while (true) {
            // A hang-up also wakes the poll; the read below then tells what happened.
            auto ready = wait_for(fd_, POLLIN, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timed_out());
            const ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) return static_cast<std::size_t>(n);
            // End of file on a terminal means it hung up (the adapter went away): an error,
            // so that the link is not taken for a quiet one forever.
            if (n == 0) return std::unexpected(SerialError{SerialError::Kind::Other, DEVICE_CLOSED_TEXT});
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                if (millis_left(deadline) == 0) return std::unexpected(timed_out());
                continue;
            }
            return std::unexpected(os_failure(errno));
        }
    }

    std::expected<std::size_t, SerialError> write_some(std::span<const std::uint8_t> bytes) override {
        const auto deadline = SteadyClock::now() + timeout_;
        while (true) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_failure(errno));
            auto ready = wait_for(fd_, POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return std::unexpected(timed_out());
        }
    }

    std::expected<void, SerialError> flush() override {
        while (::tcdrain(fd_) != 0) {
            if (errno != EINTR) return std::unexpected(os_failure(errno));
        }
        return {};
    }

private:
    int fd_;
    std::chrono::milliseconds timeout_;
};

std::expected<void, SerialError> configure(int fd, const SerialSettings& s) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::unexpected(os_failure(errno));
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;  // HUPCL is left alone: the modem lines stay as the system has them
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (s.data_bits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        case 8: t.c_cflag |= CS8; break;
        default: return std::unexpected(os_failure(EINVAL));
    }
    if (s.parity != Parity::None) t.c_cflag |= PARENB | (s.parity == Parity::Odd ? PARODD : 0);
    if (s.stop_bits == StopBits::Two) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.flow_control == FlowControl::Software) t.c_iflag |= IXON | IXOFF;
    if (s.flow_control == FlowControl::Hardware) t.c_cflag |= CRTSCTS;
    // Reads return at once; waiting is done with poll().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    auto speed = baud_code(s.baud_rate);
    if (!speed) return std::unexpected(os_failure(EINVAL));
    if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return std::unexpected(os_failure(errno));
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::unexpected(os_failure(errno));
    return {};
}

}  // namespace

SerialError serial_timeout_error() { return timed_out(); }

std::expected<std::unique_ptr<SerialPort>, SerialError> open_serial_port(std::string_view name,
                                                                         const SerialSettings& settings) {
    const std::string path(name);
    // O_NONBLOCK keeps the open from waiting for carrier; every wait is a poll() from here on.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure(errno));
    if (auto c = configure(fd, settings); !c) {
        ::close(fd);
        return std::unexpected(c.error());
    }
    return std::make_unique<PosixSerialPort>(fd, settings.timeout);
}

}  // namespace zorvik
