#include <winsock2.h>
#include <ws2tcpip.h>

#include "loopback_listener.hpp"

namespace zorvik::test {
namespace {

SOCKET sock(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// Each listener holds one Windows Sockets reference of its own.
bool winsock_up() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

}  // namespace

LoopbackPeer::~LoopbackPeer() { closesocket(sock(socket_)); }

bool LoopbackPeer::send_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const int n = ::send(sock(socket_), reinterpret_cast<const char*>(bytes.data()),
                             static_cast<int>(bytes.size()), 0);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::vector<std::uint8_t> LoopbackPeer::receive(std::size_t n, std::chrono::milliseconds within) {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        WSAPOLLFD p{};
        p.fd = sock(socket_);
        p.events = POLLRDNORM;
        if (WSAPoll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        const int got = ::recv(sock(socket_), buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

LoopbackListener::LoopbackListener() : socket_(INVALID_SOCKET) {
    if (!winsock_up()) return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        closesocket(s);
        return;
    }
    socket_ = static_cast<std::uintptr_t>(s);
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    close();
    WSACleanup();
}

bool LoopbackListener::listening() const { return socket_ != INVALID_SOCKET; }

std::unique_ptr<LoopbackPeer> LoopbackListener::accept() {
    if (!listening()) return nullptr;
    WSAPOLLFD p{};
    p.fd = sock(socket_);
    p.events = POLLRDNORM;
    if (WSAPoll(&p, 1, 5000) <= 0) return nullptr;
    const SOCKET c = ::accept(sock(socket_), nullptr, nullptr);
    if (c == INVALID_SOCKET) return nullptr;
    return std::make_unique<LoopbackPeer>(static_cast<std::uintptr_t>(c));
}

void LoopbackListener::close() {
    if (listening()) closesocket(sock(socket_));
    socket_ = INVALID_SOCKET;
}

}  // namespace zorvik::test
