// The device link end to end on loopback: a ping through Device::call against the simulator,
// next to a raw TCP echo of the same size measured in the same run; and the receive path,
// the simulator flooding one channel while pump_until_messages drains it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "device.hpp"
#include "raw_echo.hpp"
#include "sim_core.hpp"
#include "tcp.hpp"
#include "tcp_server.hpp"

namespace {

using namespace zorvik;

struct SimLink {
    sim::SimCore sim;
    std::unique_ptr<sim::TcpServer> server;
    std::unique_ptr<Device> device;

    SimLink() {
        server = std::move(*sim::TcpServer::start(sim, "127.0.0.1", 0));
        auto link = open_tcp(*parse_target(fmt::format("127.0.0.1:{}", server->port())));
        if (!link) throw std::runtime_error(link.error().text);
        device = std::make_unique<Device>(std::move(*link));
    }
};

void BM_RawTcpEcho(benchmark::State& state) {
    bench::RawEcho echo;
    // A ping is a 16-byte request and a 20-byte response.
    for (auto _ : state) echo.round_trip(18);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTcpEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Pings and raw echoes in alternating blocks of 64, each exchange timed on its own, so that
// both see the machine's conditions of the moment: the medians and their ratio.
void BM_DevicePingVsRawEcho(benchmark::State& state) {
    constexpr int BLOCK = 64;
    SimLink link;
    bench::RawEcho echo;
    std::vector<double> ping_us, echo_us;
    auto us = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    for (auto _ : state) {
        for (int i = 0; i < BLOCK; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            echo.round_trip(18);
            echo_us.push_back(us(std::chrono::steady_clock::now() - t0));
        }
        for (int i = 0; i < BLOCK; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!link.device->call(0, CMD_PING, {}, 1500)) {
                state.SkipWithError("ping failed");
                return;
            }
            ping_us.push_back(us(std::chrono::steady_clock::now() - t0));
        }
    }
    const double p = median(ping_us), e = median(echo_us);
    state.counters["ping_us"] = p;
    state.counters["echo_us"] = e;
    state.counters["ratio"] = e > 0 ? p / e : 0;
}
BENCHMARK(BM_DevicePingVsRawEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveFlood(benchmark::State& state) {
    SimLink link;
    sim::FloodOptions flood;
    flood.channel = 1;
    flood.numbered = true;
    link.sim.start_flood(flood);
    std::uint64_t received = 0, lost_batches = 0;
    std::uint32_t expected_index = 0;
    bool in_order = true;
    const std::clock_t cpu_start = std::clock();
    for (auto _ : state) {
        ReceiveBatch batch = pump_until_messages(*link.device, 1, 50, 512);
        if (batch.link_error) {
            state.SkipWithError(batch.link_error->c_str());
            break;
        }
        if (batch.overflow) ++lost_batches;
        for (const auto& m : batch.messages) {
            std::uint32_t index = get_u32(m.frame.payload, 4);
            in_order = in_order && index == expected_index;
            expected_index = index + 1;
        }
        received += batch.messages.size();
    }
    // Process CPU, so the simulator's sending thread is counted too: an upper bound for ours.
    const double cpu_ns = 1e9 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    link.sim.stop_flood();
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
    state.counters["process_cpu_ns/msg"] = received ? cpu_ns / static_cast<double>(received) : 0;
    state.counters["loss_reports"] = static_cast<double>(lost_batches);
    state.counters["in_order"] = in_order ? 1 : 0;
}
BENCHMARK(BM_ReceiveFlood)->MinTime(2.0)->UseRealTime();

}  // namespace
