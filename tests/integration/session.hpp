#pragma once

// The pass-thru library as an application sees it: loaded from its file, driven only through
// its exports, against simulated interfaces served in-process over TCP loopback and over a
// pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "j2534_api.hpp"
#include "pty_server.hpp"
#include "sim_core.hpp"
#include "tcp_server.hpp"

namespace zorvik::itest {

using namespace std::chrono_literals;
using test::J2534Api;
using u32 = std::uint32_t;
namespace cmd = sim::cmd;
using Clock = std::chrono::steady_clock;

inline constexpr char WIFI_NOTE[] = "WiFi tuning skipped: the WLAN service could not be opened (error 1062)";

// A simulated unit with its TCP side and, on request, its serial side. The core is declared
// first so that it outlives the servers.
struct SimUnit {
    sim::SimCore core;
    std::unique_ptr<sim::TcpServer> tcp;
    std::unique_ptr<sim::PtyServer> pty;

    std::string tcp_target() const { return tcp->address(); }
    std::string pty_target() const { return pty->slave_path(); }

    // The requests of one command, oldest first.
    std::vector<sim::RequestRecord> requests(std::uint8_t command) const {
        std::vector<sim::RequestRecord> out;
        for (auto& r : core.requests()) {
            if (r.command == command) out.push_back(r);
        }
        return out;
    }
    std::vector<std::uint8_t> channels_of(std::uint8_t command) const {
        std::vector<std::uint8_t> out;
        for (auto& r : requests(command)) out.push_back(r.channel);
        return out;
    }
};

struct OpenResult {
    Status status = 0;
    u32 id = 0;
    std::string error;
};

// Loads the library, makes units on demand and closes every device a test left open before
// the units go away.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        api_ = test::load_j2534(ZORVIK_J2534_LIBRARY);
        ASSERT_NE(api_, nullptr);
    }

    void TearDown() override {
        if (api_ == nullptr) return;
        for (u32 id : opened_) api_->PassThruClose(id);
    }

    const J2534Api& api() const { return *api_; }
    std::string last_error() const { return api_->last_error(); }

    SimUnit& unit(bool with_pty = false) {
        auto u = std::make_unique<SimUnit>();
        auto tcp = sim::TcpServer::start(u->core, "127.0.0.1", 0);
        EXPECT_TRUE(tcp) << tcp.error();
        if (tcp) u->tcp = std::move(*tcp);
        if (with_pty) {
            auto pty = sim::PtyServer::start(u->core);
            EXPECT_TRUE(pty) << pty.error();
            if (pty) u->pty = std::move(*pty);
        }
        units_.push_back(std::move(u));
        return *units_.back();
    }

    // PassThruOpen with a target text (null: none); a device opened here is closed at the
    // end of the test unless the test closed it already.
    OpenResult open(const char* target) {
        OpenResult r;
        r.id = 0xDEADBEEF;
        r.status = api_->PassThruOpen(const_cast<char*>(target), &r.id);
        r.error = last_error();
        if (r.status == STATUS_NOERROR) opened_.push_back(r.id);
        return r;
    }
    OpenResult open(const std::string& target) { return open(target.c_str()); }

    // Opens and expects success.
    u32 open_ok(const std::string& target) {
        OpenResult r = open(target);
        EXPECT_EQ(r.status, STATUS_NOERROR) << target << ": " << r.error;
        return r.id;
    }

    Status close(u32 id) {
        std::erase(opened_, id);
        return api_->PassThruClose(id);
    }

    // PassThruConnect; the ChannelID, or 0 after a failure.
    Status connect(u32 device, u32 protocol, u32& channel, u32 flags = 0, u32 baud = 500000) {
        channel = 0;
        return api_->PassThruConnect(device, protocol, flags, baud, &channel);
    }
    u32 connect_ok(u32 device, u32 protocol = sim::protocol::ISO15765) {
        u32 channel = 0;
        EXPECT_EQ(connect(device, protocol, channel), STATUS_NOERROR) << last_error();
        return channel;
    }

private:
    const J2534Api* api_ = nullptr;
    std::vector<std::unique_ptr<SimUnit>> units_;
    std::vector<u32> opened_;
};

// What PassThruGetLastError hands back of a text: its first 79 bytes.
inline std::string read_back(const std::string& text) { return text.substr(0, 79); }

// Milliseconds since `start`.
inline long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace zorvik::itest
