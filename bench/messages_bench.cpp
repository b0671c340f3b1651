// Vehicle messages through the exports of the pass-thru library, loaded from its file as an
// application loads it, against the in-process simulator over TCP loopback:
// - write throughput, each message waiting for its transmit report (Timeout > 0), and one
//   message per call without a report (Timeout 0);
// - the write round trip next to a raw TCP echo of the same size (bench/raw_echo.hpp) and a
//   poll-shaped echo, measured in the same run;
// - the read path: the simulator floods 0xE0 frames and PassThruReadMsgs (want 64) drains them;
// - a host that polls PassThruReadMsgs(Timeout 0) from a timer, over TCP and over a pty, against
//   a steady flood: the share of the offered rate it reads and the backlog when the flood ends.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "export_abi.hpp"
#include "frame.hpp"
#include "j2534.hpp"
#include "j2534_loader.hpp"
#include "raw_echo.hpp"
#include "pty_server.hpp"
#include "sim_core.hpp"
#include "tcp_server.hpp"

namespace {

using namespace zorvik;
using u32 = std::uint32_t;
using Clock = std::chrono::steady_clock;

const loader::J2534Api& api() {
    static const loader::J2534Api* loaded = [] {
        auto api = loader::load_j2534(ZORVIK_J2534_LIBRARY);
        if (!api) throw std::runtime_error(api.error());
        return *api;
    }();
    return *loaded;
}

// A simulated unit on loopback, opened through the library with one channel connected.
struct Session {
    sim::SimCore sim;
    std::unique_ptr<sim::TcpServer> server;
    u32 device = 0;
    u32 channel = 0;

    std::unique_ptr<sim::PtyServer> pty;

    explicit Session(u32 protocol, bool serial = false) {
        std::string target;
        if (serial) {
            auto started = sim::PtyServer::start(sim);
            if (!started) throw std::runtime_error(started.error());
            pty = std::move(*started);
            target = pty->slave_path();
        } else {
            auto started = sim::TcpServer::start(sim, "127.0.0.1", 0);
            if (!started) throw std::runtime_error(started.error());
            server = std::move(*started);
            target = server->address();
        }
        if (api().PassThruOpen(target.data(), &device) != STATUS_NOERROR) throw std::runtime_error(api().last_error());
        if (api().PassThruConnect(device, protocol, 0, 500000, &channel) != STATUS_NOERROR) {
            throw std::runtime_error(api().last_error());
        }
    }
    ~Session() { api().PassThruClose(device); }
};

// A CAN frame nobody on the virtual bus answers: id 0x123 and 8 data bytes.
PASSTHRU_MSG can_frame() {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.DataSize = 12;
    const std::uint8_t data[12] = {0x00, 0x00, 0x01, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(m.Data, data, sizeof data);
    return m;
}

// Bytes on the wire of one CAN write: the request frame (header, TxFlags, DataSize, 12 bytes,
// CRC); the answer (response and transmit report) is about as long.
constexpr std::size_t WRITE_REQUEST_BYTES = FRAME_OVERHEAD + 8 + 12;

// Messages per second through PassThruWriteMsgs; range(0) messages per call, range(1) Timeout.
void BM_WriteMsgs(benchmark::State& state) {
    const u32 per_call = static_cast<u32>(state.range(0));
    const u32 timeout = static_cast<u32>(state.range(1));
    Session s(CAN);
    std::vector<PASSTHRU_MSG> msgs(per_call, can_frame());
    std::uint64_t written = 0;
    for (auto _ : state) {
        u32 n = per_call;
        const Status status = api().PassThruWriteMsgs(s.channel, msgs.data(), &n, timeout);
        if (status != STATUS_NOERROR) {
            state.SkipWithError(api().last_error().c_str());
            break;
        }
        written += n;
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteMsgs)
    ->ArgNames({"per_call", "timeout"})
    ->Args({1, 1000})
    ->Args({16, 1000})
    ->Args({1, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same exchange as the raw echo, in the shape our two ends have: the client sends, waits
// in poll() and takes the answer with a non-blocking recv() (as TcpLink::read does); the server
// waits in poll() on the socket and a wake-up eventfd, read()s and send()s (as the simulator's
// server does). What it costs over the raw echo is the design's own floor, before any work.
class PollEcho {
public:
    PollEcho() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("poll echo listener");
        }
        wake_ = ::eventfd(0, EFD_NONBLOCK);
        server_ = std::thread([this] {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            no_delay(peer);
            std::vector<char> buf(64 * 1024);
            for (;;) {
                pollfd fds[2] = {{wake_, POLLIN, 0}, {peer, POLLIN, 0}};
                if (::poll(fds, 2, 1000) < 0) break;
                if (fds[0].revents) break;
                if (!(fds[1].revents & POLLIN)) continue;
                const ssize_t n = ::read(peer, buf.data(), buf.size());
                if (n <= 0 || ::send(peer, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(peer);
        });
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("poll echo connect");
        }
        no_delay(client_);
    }
    ~PollEcho() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        server_.join();
        ::close(client_);
        ::close(listener_);
        ::close(wake_);
    }
    PollEcho(const PollEcho&) = delete;
    PollEcho& operator=(const PollEcho&) = delete;

    void round_trip(std::size_t size) {
        std::vector<char> buf(1500, 'x');
        if (::send(client_, buf.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            throw std::runtime_error("poll echo send");
        }
        std::size_t got = 0;
        while (got < size) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(client_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) throw std::runtime_error("poll echo recv");
            got += static_cast<std::size_t>(n);
        }
    }

private:
    static void no_delay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int listener_ = -1;
    int client_ = -1;
    int wake_ = -1;
    std::thread server_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Writes (one message each, Timeout 1000 so its report is awaited), raw echoes of the
// request's size and poll-shaped echoes, in blocks of 64 of each in turn, each exchange timed
// on its own: the medians, the write's ratio to the raw echo (the target: at most 1.5) and the
// poll-shaped echo's ratio. Blocks rather than strict alternation: each kind runs warm, as in a
// loop of writes, while the three still share the machine's conditions of the moment.
void BM_WriteRoundTripVsRawEcho(benchmark::State& state) {
    constexpr int BLOCK = 64;
    Session s(CAN);
    bench::RawEcho echo;
    PollEcho poll_echo;
    PASSTHRU_MSG msg = can_frame();
    std::vector<double> write_us, echo_us, poll_us;
    auto us = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (auto _ : state) {
        for (int i = 0; i < BLOCK; ++i) {
            const auto t0 = Clock::now();
            echo.round_trip(WRITE_REQUEST_BYTES);
            echo_us.push_back(us(Clock::now() - t0));
        }
        for (int i = 0; i < BLOCK; ++i) {
            const auto t0 = Clock::now();
            u32 n = 1;
            if (api().PassThruWriteMsgs(s.channel, &msg, &n, 1000) != STATUS_NOERROR) {
                state.SkipWithError(api().last_error().c_str());
                return;
            }
            write_us.push_back(us(Clock::now() - t0));
        }
        for (int i = 0; i < BLOCK; ++i) {
            const auto t0 = Clock::now();
            poll_echo.round_trip(WRITE_REQUEST_BYTES);
            poll_us.push_back(us(Clock::now() - t0));
        }
    }
    const double w = median(write_us), e = median(echo_us), p = median(poll_us);
    state.counters["write_us"] = w;
    state.counters["echo_us"] = e;
    state.counters["poll_echo_us"] = p;
    state.counters["ratio"] = e > 0 ? w / e : 0;
    state.counters["poll_ratio"] = e > 0 ? p / e : 0;
}
BENCHMARK(BM_WriteRoundTripVsRawEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

// The simulator floods numbered 12-byte CAN frames as fast as the link takes them; each
// iteration is one PassThruReadMsgs with 64 slots. Loss shows as ERR_BUFFER_OVERFLOW or as a
// gap in the numbers.
void BM_ReadMsgsFlood(benchmark::State& state) {
    Session s(CAN);
    sim::FloodOptions flood;
    flood.channel = 1;
    flood.numbered = true;
    flood.data = {0x00, 0x00, 0x07, 0xE8, 0, 0, 0, 0, 0x41, 0x0C, 0x0C, 0x80};
    s.sim.start_flood(flood);
    std::vector<PASSTHRU_MSG> slots(64);
    std::uint64_t received = 0, overflows = 0, gaps = 0, empty = 0;
    u32 expected = 0;
    const double cpu0 = thread_cpu_ns();
    const std::clock_t process0 = std::clock();
    for (auto _ : state) {
        u32 n = static_cast<u32>(slots.size());
        const Status status = api().PassThruReadMsgs(s.channel, slots.data(), &n, 100);
        if (status == ERR_BUFFER_OVERFLOW) ++overflows;
        else if (status == ERR_BUFFER_EMPTY) ++empty;
        else if (status != STATUS_NOERROR) {
            state.SkipWithError(api().last_error().c_str());
            break;
        }
        for (u32 i = 0; i < n; ++i) {
            const u32 index = get_u32(std::span<const std::uint8_t>(slots[i].Data, 8), 4);
            if (index != expected) ++gaps;
            expected = index + 1;
        }
        received += n;
    }
    const double cpu_ns = thread_cpu_ns() - cpu0;
    const double process_ns = 1e9 * static_cast<double>(std::clock() - process0) / CLOCKS_PER_SEC;
    s.sim.stop_flood();
    const double per = received ? 1.0 / static_cast<double>(received) : 0;
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["msgs/call"] = state.iterations() ? static_cast<double>(received) / state.iterations() : 0;
    state.counters["reader_cpu_ns/msg"] = cpu_ns * per;
    state.counters["process_cpu_ns/msg"] = process_ns * per;
    state.counters["overflows"] = static_cast<double>(overflows);
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["empty"] = static_cast<double>(empty);
}
BENCHMARK(BM_ReadMsgsFlood)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A monitoring host: every `period` it calls PassThruReadMsgs(Timeout 0) with 5,000 slots while
// the interface sends numbered 12-byte CAN frames at `rate` a second for FLOOD. Reported: the
// frames read during the flood against those offered (`read_ratio`, the aim being 0.99 or more),
// the backlog when the flood ends (offered and not yet read), and how many more polls it took to
// read it (`polls_after`; the aim: one), with gaps in the numbering or overflow reports counted.
// range(0): 0 TCP loopback, 1 pty; range(1): poll period in ms; range(2): frames a second.
void BM_PollingHostKeepsUp(benchmark::State& state) {
    constexpr auto FLOOD = std::chrono::seconds(4);
    constexpr auto AFTER_CAP = std::chrono::seconds(3);  // stop waiting for the backlog then
    const bool serial = state.range(0) != 0;
    const auto period = std::chrono::milliseconds(state.range(1));
    const double rate = static_cast<double>(state.range(2));
    const auto offered = static_cast<std::uint64_t>(rate * std::chrono::duration<double>(FLOOD).count());
    std::vector<PASSTHRU_MSG> slots(5000);
    double ratio = 0, backlog = 0, polls_after = 0, gaps = 0, overflows = 0, cleared = 0;
    for (auto _ : state) {
        Session s(CAN, serial);
        sim::FloodOptions flood;
        flood.channel = s.sim.state().channels.rbegin()->first;
        flood.numbered = true;
        flood.frames_per_second = rate;
        flood.count = offered;
        flood.data = {0x00, 0x00, 0x07, 0xE8, 0, 0, 0, 0, 0x41, 0x0C, 0x0C, 0x80};
        std::uint64_t read = 0, read_in_flood = 0;
        u32 expected = 0;
        const auto poll = [&] {
            u32 n = static_cast<u32>(slots.size());
            const Status status = api().PassThruReadMsgs(s.channel, slots.data(), &n, 0);
            if (status == ERR_BUFFER_OVERFLOW) ++overflows;
            else if (status != STATUS_NOERROR && status != ERR_BUFFER_EMPTY) {
                throw std::runtime_error(api().last_error());
            }
            for (u32 i = 0; i < n; ++i) {
                const u32 index = get_u32(std::span<const std::uint8_t>(slots[i].Data, 8), 4);
                if (index != expected) ++gaps;
                expected = index + 1;
            }
            read += n;
        };
        const auto start = Clock::now();
        s.sim.start_flood(flood);
        auto next = start + period;
        while (next <= start + FLOOD) {
            std::this_thread::sleep_until(next);
            poll();
            next += period;
        }
        read_in_flood = read;
        const auto end = start + FLOOD;
        std::uint64_t polls = 0;
        while (read < offered && Clock::now() < end + AFTER_CAP) {
            std::this_thread::sleep_until(next);
            poll();
            ++polls;
            next += period;
        }
        s.sim.stop_flood();
        ratio += static_cast<double>(read_in_flood) / static_cast<double>(offered);
        backlog += static_cast<double>(offered - read_in_flood);
        polls_after += static_cast<double>(polls);
        cleared += read >= offered ? 1 : 0;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["offered/s"] = rate;
    state.counters["read/s"] = rate * ratio / runs;
    state.counters["read_ratio"] = ratio / runs;
    state.counters["backlog_at_end"] = backlog / runs;
    state.counters["polls_after"] = polls_after / runs;
    state.counters["cleared"] = cleared / runs;  // 0: backlog still there AFTER_CAP after the end
    state.counters["gaps"] = gaps;
    state.counters["overflows"] = overflows;
}
BENCHMARK(BM_PollingHostKeepsUp)
    ->ArgNames({"pty", "period_ms", "fps"})
    ->ArgsProduct({{0, 1}, {100, 10}, {1000, 4000}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
