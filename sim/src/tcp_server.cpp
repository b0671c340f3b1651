/*
 * Serves a SimCore to one TCP host at a time from a thread of its own. start() parses the address
 * literal, binds a non-blocking listener, reads back the port actually bound and launches run().
 * run() polls the wake event, the listener and the current connection, and hands reads and writes
 * to an FdSession that holds the SimCore link. The destructor and close_link() only set atomic
 * flags and signal the wake event, so the sockets are handled on the server thread alone.
 */
#include "tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorvik::sim {

std::expected<std::unique_ptr<TcpServer>, std::string> TcpServer::start(SimCore& core,
                                                                        const std::string& host,
                                                                        std::uint16_t port) {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // The IPv4 form is tried first, then IPv6; addr_len records which sockaddr size the later bind
    // and getsockname calls use.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        addr_len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        addr_len = sizeof *v6;
    } else {
        return std::unexpected(fmt::format("{} is not an IP address", host));
    }

    UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error_text("socket", errno));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        return std::unexpected(os_error_text(fmt::format("bind {}:{}", host, port), errno));
    }
    if (::listen(fd.get(), 4) != 0) return std::unexpected(os_error_text("listen", errno));
    // With port 0 the kernel picks a free port; getsockname reads it back so that port() and
    // address() report the real one.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) {
        return std::unexpected(os_error_text("getsockname", errno));
    }
    const std::uint16_t bound = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    std::unique_ptr<TcpServer> server(new TcpServer(core, std::move(fd), host, bound));
    // The wake event is checked before the thread starts, since run() depends on it to notice
    // stop, drop and new output.
    if (!server->wake_.ok()) return std::unexpected(os_error_text("eventfd", errno));
    // The raw pointer stays valid for the thread's whole life because the destructor joins the
    // thread before the server goes.
    server->thread_ = std::thread([s = server.get()] { s->run(); });
    return server;
}

TcpServer::TcpServer(SimCore& core, UniqueFd listener, std::string host, std::uint16_t port)
    : core_(core), listener_(std::move(listener)), host_(std::move(host)), port_(port) {}

TcpServer::~TcpServer() {
    // stop_ is set before the notify, so the woken poll loop sees it and leaves; join then waits
    // for run() to drop the session.
    stop_ = true;
    wake_.notify();
    if (thread_.joinable()) thread_.join();
}

std::string TcpServer::address() const {
    // Only an IPv6 literal contains a colon, so it gets brackets: host ::1 and port 5000 give
    // [::1]:5000.
    if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
    return fmt::format("{}:{}", host_, port_);
}

void TcpServer::close_link() {
    drop_ = true;
    wake_.notify();
}

void TcpServer::run() {
    UniqueFd conn;
    std::unique_ptr<FdSession> session;
    auto drop = [&] {
        session.reset();  // detaches the link before its socket goes
        conn.reset();
        connected_ = false;
    };

    while (!stop_) {
        // exchange clears the flag as it reads it, so one close_link() call drops one connection.
        if (drop_.exchange(false)) drop();
        if (session && !session->pump_output()) drop();

        pollfd fds[3] = {{wake_.fd(), POLLIN, 0},
                         {listener_.get(), POLLIN, 0},
                         {session ? conn.get() : -1, session ? session->poll_events() : short{0}, 0}};
        // Without a session the loop only wakes once a second to recheck stop_; with one, the
        // session chooses the timeout.
        const int timeout = session ? session->poll_timeout_ms() : 1000;
        // EINTR just restarts the loop; any other poll failure ends it, and the final drop() still
        // runs.
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;

        if (fds[0].revents) wake_.drain();
        if (fds[1].revents & POLLIN) {
            UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (accepted) {
                drop();  // one host at a time: the newcomer wins
                const int one = 1;
                ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conn = std::move(accepted);
                session = std::make_unique<FdSession>(
                    conn.get(), true, core_.open_link(LinkKind::Tcp, [this] { wake_.notify(); }));
                connected_ = true;
                // continue skips fds[2], whose revents belonged to the connection that was just
                // dropped.
                continue;
            }
        }
        // Hang-up and error conditions also go through read_input, so a closed or failed socket
        // ends the session there.
        if (session && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!session->read_input()) drop();
        }
    }
    drop();
}

}  // namespace zorvik::sim
