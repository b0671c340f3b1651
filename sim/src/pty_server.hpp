#pragma once

// Serves a SimCore on a pseudo-terminal, the unit's USB serial side. The host opens the slave
// (slave_path(), or the symlink made at link_path) as its serial port. The pty stays for the
// life of the server: the host may close and reopen the port any number of times, and each
// open is a new link (fresh decoder, nothing of the old link's output left over).
//
//     SimCore sim;
//     auto server = PtyServer::start(sim);
//     ASSERT_TRUE(server) << server.error();
//     open_serial((*server)->slave_path());   // "/dev/pts/7"
//
// A host that opens the port is noticed within about 10 ms; a close followed by a reopen
// quicker than the server thread wakes may count as one link, as on a real unit, which does
// not see the PC close its port at all. close_link() cannot unplug a
// pty whose path must stay valid; it makes the unit forget the link instead (what it was
// answering, partial frames), as after a reset, while the host keeps its port open.
// The SimCore must outlive the server.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "fd_session.hpp"
#include "sim_core.hpp"

namespace zorvik::sim {

class PtyServer {
public:
    // `link_path`, when not empty, gets a symlink to the slave (replacing an older symlink;
    // any other file there is an error); the destructor removes it.
    static std::expected<std::unique_ptr<PtyServer>, std::string> start(SimCore& core,
                                                                        std::string link_path = {});
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    const std::string& slave_path() const { return slave_path_; }
    const std::string& link_path() const { return link_path_; }
    void close_link();
    bool connected() const { return connected_.load(); }  // a host has the port open

private:
    PtyServer(SimCore& core, UniqueFd master, std::string slave_path, std::string link_path);
    void run();

    SimCore& core_;
    UniqueFd master_;
    std::string slave_path_;
    std::string link_path_;
    WakeEvent wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<bool> connected_{false};
    std::thread thread_;
};

}  // namespace zorvik::sim
