// TcpLink on BSD sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "os_error.hpp"
#include "sockaddr_fill.hpp"
#include "tcp.hpp"

namespace zorvik {
namespace {

constexpr int CONNECT_TIMEOUT_MS = 8000;
constexpr int SEND_TIMEOUT_MS = 5000;
constexpr std::uint32_t POLL_SLICE_MS = LINK_WAIT_SLICE_MS;

LinkError os_failure(int code) { return LinkError{os_error_text(code)}; }

int fd_of(NativeSocket s) { return static_cast<int>(s); }

// The socket closes with this guard unless it is released into a TcpLink.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

bool set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Non-blocking connect, then wait for the outcome; signals do not shorten the wait.
std::expected<void, LinkError> connect_within(int fd, const sockaddr_storage& ss, socklen_t len) {
    if (!set_nonblocking(fd, true)) return std::unexpected(os_failure(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_failure(errno));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_TIMEOUT_MS);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(os_failure(ETIMEDOUT));
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::unexpected(os_failure(errno));
            if (r == 0) return std::unexpected(os_failure(ETIMEDOUT));
            break;
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(os_failure(errno));
        if (err != 0) return std::unexpected(os_failure(err));
    }
    if (!set_nonblocking(fd, false)) return std::unexpected(os_failure(errno));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<TcpLink>, LinkError> open_tcp(const SocketAddress& address) {
    sockaddr_storage ss;
    const auto len = static_cast<socklen_t>(to_sockaddr(address, ss));
    FdGuard sock{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (sock.fd < 0) return std::unexpected(os_failure(errno));

    if (auto c = connect_within(sock.fd, ss, len); !c) return std::unexpected(c.error());

    const int one = 1;
    if (::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return std::unexpected(os_failure(errno));
    }
    const timeval send_timeout{SEND_TIMEOUT_MS / 1000, (SEND_TIMEOUT_MS % 1000) * 1000};
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
        return std::unexpected(os_failure(errno));
    }
    return std::make_unique<TcpLink>(static_cast<NativeSocket>(sock.release()));
}

TcpLink::~TcpLink() {
    if (socket_ != INVALID_NATIVE_SOCKET) ::close(fd_of(socket_));
}

std::expected<std::vector<std::uint8_t>, LinkError> TcpLink::read(std::uint32_t timeout_ms) {
    if (timeout_ms != 0) {
        pollfd p{fd_of(socket_), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min(timeout_ms, POLL_SLICE_MS)));
        // A signal cuts the slice short; the caller's next slice waits again.
        if (r < 0 && errno == EINTR) return std::vector<std::uint8_t>{};
        if (r < 0) return std::unexpected(os_failure(errno));
        if (r == 0) return std::vector<std::uint8_t>{};
    }
    return tcp_recv();
}

// MSG_DONTWAIT makes this one receive non-blocking without touching the socket's mode.
std::expected<std::vector<std::uint8_t>, LinkError> TcpLink::tcp_recv() {
    std::vector<std::uint8_t> buf(TCP_READ_MAX);
    const ssize_t n = ::recv(fd_of(socket_), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR) return std::vector<std::uint8_t>{};
        if (err != ESHUTDOWN) return std::unexpected(os_failure(err));
    }
    if (n <= 0) return std::unexpected(LinkError{DEVICE_CLOSED_TEXT});
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// MSG_NOSIGNAL: a peer that went away must give EPIPE here, not SIGPIPE in the host process.
// MSG_DONTWAIT and a poll for room: the wait is the caller's slice, not the socket's time-out.
std::expected<std::size_t, LinkError> TcpLink::write_some(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t timeout_ms) {
    bool waited = false;
    while (true) {
        const ssize_t n = ::send(fd_of(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return std::unexpected(LinkError{SHORT_WRITE_TEXT});
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_failure(errno));
        if (waited || timeout_ms == 0) return 0;
        pollfd p{fd_of(socket_), POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min(timeout_ms, POLL_SLICE_MS)));
        if (r < 0 && errno == EINTR) return 0;
        if (r < 0) return std::unexpected(os_failure(errno));
        if (r == 0) return 0;
        waited = true;
    }
}

LinkError TcpLink::send_timed_out() const { return os_failure(ETIMEDOUT); }

}  // namespace zorvik
