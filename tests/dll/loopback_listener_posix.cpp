#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "loopback_listener.hpp"

namespace zorvik::test {
namespace {

constexpr std::uintptr_t NO_SOCKET = ~std::uintptr_t{0};
int fd(std::uintptr_t s) { return static_cast<int>(s); }

}  // namespace

LoopbackPeer::~LoopbackPeer() { ::close(fd(socket_)); }

bool LoopbackPeer::send_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        // An interrupted send is retried, and a zero or failed send gives false.
        const ssize_t n = ::send(fd(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<std::uint8_t> LoopbackPeer::receive(std::size_t n, std::chrono::milliseconds within) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd(socket_), POLLIN, 0};
        // Polls in 20 ms steps so the deadline is checked again. A timeout or poll error just
        // loops, while a recv of 0 or less ends early and returns what came so far.
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[4096];
        const ssize_t got = ::recv(fd(socket_), buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

LoopbackListener::LoopbackListener() : socket_(NO_SOCKET) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port left at 0 lets bind pick an ephemeral one, which getsockname reads back. Any
    // failure closes the socket and leaves listening() false.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return;
    }
    socket_ = static_cast<std::uintptr_t>(s);
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

bool LoopbackListener::listening() const { return socket_ != NO_SOCKET; }

std::unique_ptr<LoopbackPeer> LoopbackListener::accept() {
    if (!listening()) return nullptr;
    pollfd p{fd(socket_), POLLIN, 0};
    // Waits at most 5000 ms; a timeout or a poll error gives null.
    if (::poll(&p, 1, 5000) <= 0) return nullptr;
    const int c = ::accept4(fd(socket_), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<LoopbackPeer>(static_cast<std::uintptr_t>(c));
}

void LoopbackListener::close() {
    // Resetting to NO_SOCKET means a second call, such as the destructor's after an explicit
    // close, closes nothing.
    if (listening()) ::close(fd(socket_));
    socket_ = NO_SOCKET;
}

}  // namespace zorvik::test
