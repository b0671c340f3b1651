// TcpLink on Windows Sockets.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "os_error.hpp"
#include "sockaddr_fill.hpp"
#include "tcp.hpp"
#include "timeout_codes.hpp"

namespace zorvik {
namespace {

constexpr long CONNECT_TIMEOUT_S = 8;
constexpr DWORD SEND_TIMEOUT_MS = 5000;
constexpr std::uint32_t POLL_SLICE_MS = LINK_WAIT_SLICE_MS;
constexpr int IO_PENDING = 997;  // ERROR_IO_PENDING: the receive had nothing to give yet

LinkError os_failure(int code) { return LinkError{os_error_text(code)}; }

SOCKET sock_of(NativeSocket s) { return static_cast<SOCKET>(s); }

// One start of Windows Sockets for each link, from its open to its close: Winsock counts the
// starts and cleans up only at the last WSACleanup, so ours never pull sockets from under
// the host's. A start that is never undone leaves Winsock's state behind once the host has
// unloaded us (and the system's ws2_32.dll with us, when nothing else of the host uses it).
struct WinsockStart {
    int result;
    WinsockStart() {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockStart() {
        if (result == 0) WSACleanup();
    }
    void hand_to_link() { result = -1; }  // the link's close undoes it
};

struct SocketGuard {
    SOCKET s;
    ~SocketGuard() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    SOCKET release() { return std::exchange(s, INVALID_SOCKET); }
};

bool set_nonblocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// select, not WSAPoll: WSAPoll on Windows 10 before 2004 never reports a refused connect.
std::expected<void, LinkError> connect_within(SOCKET s, const sockaddr_storage& ss, int len) {
    if (!set_nonblocking(s, true)) return std::unexpected(os_failure(WSAGetLastError()));
    if (connect(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return std::unexpected(os_failure(err));
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{CONNECT_TIMEOUT_S, 0};
        const int r = select(0, nullptr, &writable, &failed, &limit);
        if (r == SOCKET_ERROR) return std::unexpected(os_failure(WSAGetLastError()));
        if (r == 0) return std::unexpected(os_failure(WSAETIMEDOUT));
        int so_error = 0;
        int so_len = sizeof so_error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
            return std::unexpected(os_failure(WSAGetLastError()));
        }
        if (so_error != 0) return std::unexpected(os_failure(so_error));
        if (FD_ISSET(s, &failed)) return std::unexpected(os_failure(WSAECONNREFUSED));
    }
    if (!set_nonblocking(s, false)) return std::unexpected(os_failure(WSAGetLastError()));
    return {};
}

}  // namespace

std::expected<std::unique_ptr<TcpLink>, LinkError> open_tcp(const SocketAddress& address) {
    WinsockStart winsock;
    if (winsock.result != 0) return std::unexpected(os_failure(winsock.result));

    sockaddr_storage ss;
    const auto len = static_cast<int>(to_sockaddr(address, ss));
    SocketGuard sock{socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP)};
    if (sock.s == INVALID_SOCKET) return std::unexpected(os_failure(WSAGetLastError()));
    // Child processes of the host application must not keep the connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(sock.s), HANDLE_FLAG_INHERIT, 0);

    if (auto c = connect_within(sock.s, ss, len); !c) return std::unexpected(c.error());

    const BOOL one = TRUE;
    if (setsockopt(sock.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        return std::unexpected(os_failure(WSAGetLastError()));
    }
    const DWORD send_timeout = SEND_TIMEOUT_MS;
    if (setsockopt(sock.s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
                   sizeof send_timeout) != 0) {
        return std::unexpected(os_failure(WSAGetLastError()));
    }
    auto link = std::make_unique<TcpLink>(static_cast<NativeSocket>(sock.release()));
    winsock.hand_to_link();
    return link;
}

// Every TcpLink comes from open_tcp, with its own start of Winsock.
TcpLink::~TcpLink() {
    // A close that does not linger: it returns at once and the system finishes it.
    if (socket_ != INVALID_NATIVE_SOCKET) closesocket(sock_of(socket_));
    if (own_winsock_start_) WSACleanup();
}

std::expected<std::vector<std::uint8_t>, LinkError> TcpLink::read(std::uint32_t timeout_ms) {
    if (timeout_ms != 0) {
        WSAPOLLFD p{};
        p.fd = sock_of(socket_);
        p.events = POLLRDNORM;
        const int r = WSAPoll(&p, 1, static_cast<INT>(std::min(timeout_ms, POLL_SLICE_MS)));
        if (r == SOCKET_ERROR) return std::unexpected(os_failure(WSAGetLastError()));
        if (r == 0) return std::vector<std::uint8_t>{};
    }
    return tcp_recv();
}

std::expected<std::vector<std::uint8_t>, LinkError> TcpLink::tcp_recv() {
    const SOCKET s = sock_of(socket_);
    if (!set_nonblocking(s, true)) return std::unexpected(os_failure(WSAGetLastError()));
    std::vector<std::uint8_t> buf(TCP_READ_MAX);
    int n = recv(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    const int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (!set_nonblocking(s, false)) return std::unexpected(os_failure(WSAGetLastError()));

    if (n == SOCKET_ERROR) {
        if (err == WSAESHUTDOWN) {
            n = 0;
        } else if (err == WSAEWOULDBLOCK || err == IO_PENDING ||
                   is_windows_timeout_code(static_cast<std::uint32_t>(err))) {
            return std::vector<std::uint8_t>{};
        } else {
            return std::unexpected(os_failure(err));
        }
    }
    if (n == 0) return std::unexpected(LinkError{DEVICE_CLOSED_TEXT});
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Non-blocking for the one send, as for the receive: the wait is the caller's slice, not the
// socket's send time-out.
std::expected<std::size_t, LinkError> TcpLink::write_some(std::span<const std::uint8_t> bytes,
                                                          std::uint32_t timeout_ms) {
    const SOCKET s = sock_of(socket_);
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    bool waited = false;
    while (true) {
        if (!set_nonblocking(s, true)) return std::unexpected(os_failure(WSAGetLastError()));
        const int n = send(s, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
        const int err = n == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (!set_nonblocking(s, false)) return std::unexpected(os_failure(WSAGetLastError()));
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return std::unexpected(LinkError{SHORT_WRITE_TEXT});
        if (err == WSAEINTR) continue;
        if (err != WSAEWOULDBLOCK) return std::unexpected(os_failure(err));
        if (waited || timeout_ms == 0) return 0;
        WSAPOLLFD p{};
        p.fd = s;
        p.events = POLLWRNORM;
        const int r = WSAPoll(&p, 1, static_cast<INT>(std::min(timeout_ms, POLL_SLICE_MS)));
        if (r == SOCKET_ERROR) return std::unexpected(os_failure(WSAGetLastError()));
        if (r == 0) return 0;
        waited = true;
    }
}

LinkError TcpLink::send_timed_out() const { return os_failure(WSAETIMEDOUT); }

}  // namespace zorvik
