#pragma once

// The simulated unit served in-process over TCP (the WiFi path) and over a pseudo-terminal (the
// USB path), for the native suites that link the simulator. Used as a base of a fixture, so that
// the fixture's own members (a link to the unit among them) go before the servers and the unit.

#include <gtest/gtest.h>

#include <memory>

#include "simulator.hpp"

namespace zorvik::test {

struct SimServers {
    sim::SimCore unit;  // outlives the servers, which serve it
    std::unique_ptr<sim::TcpServer> tcp;
    std::unique_ptr<sim::PtyServer> pty;

    // Fails the calling test when a server cannot start.
    void start_servers() {
        auto tcp_server = sim::TcpServer::start(unit, "127.0.0.1", 0);
        ASSERT_TRUE(tcp_server) << tcp_server.error();
        tcp = std::move(*tcp_server);
        auto pty_server = sim::PtyServer::start(unit);
        ASSERT_TRUE(pty_server) << pty_server.error();
        pty = std::move(*pty_server);
    }
};

}  // namespace zorvik::test
