#pragma once

// Serves a SimCore over TCP, the unit's WiFi side. One host at a time: a new connection
// replaces the current one (the old socket is closed). A thread of its own accepts, reads and
// writes; the destructor stops and joins it and closes every socket.
//
//     SimCore sim;
//     auto server = TcpServer::start(sim, "127.0.0.1", 0);   // 0: any free port
//     ASSERT_TRUE(server) << server.error();
//     std::string target = (*server)->address();               // "127.0.0.1:45678"
//
// The SimCore must outlive the server.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "fd_session.hpp"
#include "sim_core.hpp"

namespace zorvik::sim {

class TcpServer {
public:
    // Listens on host (an IPv4 or IPv6 address literal) and port; the error text says why not.
    static std::expected<std::unique_ptr<TcpServer>, std::string> start(SimCore& core,
                                                                        const std::string& host,
                                                                        std::uint16_t port);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The listening address as host:port ([host]:port for IPv6), ready to be a target text.
    std::string address() const;
    // Drops the current connection, as the unit does when it closes it; later connections are
    // accepted as before.
    void close_link();
    bool connected() const { return connected_.load(); }

private:
    TcpServer(SimCore& core, UniqueFd listener, std::string host, std::uint16_t port);
    void run();

    SimCore& core_;
    UniqueFd listener_;
    std::string host_;
    std::uint16_t port_;
    WakeEvent wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace zorvik::sim
