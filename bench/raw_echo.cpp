#include "raw_echo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zorvik::bench {
namespace {

// Turns off Nagle so each small write leaves at once rather than waiting to be merged with later
// data.
void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

RawEcho::RawEcho() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname writes the kernel-chosen port back into addr, and the client connects to that
    // address below.
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("echo listener");
    }
    server_ = std::thread([this] {
        int peer = accept(listener_, nullptr, nullptr);
        if (peer < 0) return;
        no_delay(peer);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (send(peer, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        close(peer);
    });
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog of 1 lets this connect complete even if the server thread has not reached
    // accept yet.
    if (connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("echo connect");
    no_delay(client_);
}

RawEcho::~RawEcho() {
    close(client_);
    server_.join();
    close(listener_);
}

void RawEcho::round_trip(std::size_t size) {
    std::vector<char> buf(size, 'x');
    if (send(client_, buf.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) throw std::runtime_error("echo send");
    std::size_t got = 0;
    while (got < size) {
        // Reads at most the bytes still owed, so a read never takes more than this exchange's
        // echo.
        ssize_t n = recv(client_, buf.data(), size - got, 0);
        if (n <= 0) throw std::runtime_error("echo recv");
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace zorvik::bench
