// Several application threads on several units at once, with closes racing the calls in
// flight: every call ends within its own time-out plus a margin, with a status and a text
// that belong together, and nothing deadlocks.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "session.hpp"

namespace zorvik::itest {
namespace {

using StressTest = Session;

// The texts each status may come with when a close races the call.
const std::map<Status, std::set<std::string>>& racing_outcomes() {
    static const std::map<Status, std::set<std::string>> outcomes = {
        {STATUS_NOERROR, {}},
        {ERR_INVALID_DEVICE_ID, {"unknown device handle", "channel outlived its device"}},
        {ERR_INVALID_CHANNEL_ID, {"unknown channel handle"}},
        {ERR_DEVICE_NOT_CONNECTED, {"the device was closed while this call was in flight"}},
    };
    return outcomes;
}

struct Tally {
    std::mutex mutex;
    std::map<std::string, int> outcomes;  // "<call>: <status>"
    std::vector<std::string> problems;

    void add(const std::string& call, Status status, const std::string& text, long long elapsed_ms,
             long long bound_ms) {
        std::lock_guard lock(mutex);
        ++outcomes[fmt::format("{}: {} {}", call, status, text)];
        auto allowed = racing_outcomes().find(status);
        if (allowed == racing_outcomes().end() ||
            (status != STATUS_NOERROR && !allowed->second.contains(text))) {
            problems.push_back(fmt::format("{} returned {} with \"{}\"", call, status, text));
        }
        if (elapsed_ms > bound_ms) problems.push_back(fmt::format("{} took {} ms", call, elapsed_ms));
    }
};

TEST_F(StressTest, OpensConnectsAndClosesRacingOnSeveralUnits) {
    constexpr int UNITS = 3;
    constexpr auto RUN_FOR = 2500ms;
    constexpr long long MARGIN_MS = 2000;
    std::vector<SimUnit*> units;
    for (int i = 0; i < UNITS; ++i) {
        SimUnit& u = unit();
        // Answers slower than a read slice keep calls in flight long enough for the closers to
        // hit them; quicker ones race the close for the device lock instead.
        u.core.script(cmd::CONNECT).persistent().delay(100ms);
        u.core.script(cmd::DISCONNECT).on_channel(1).persistent().delay(30ms);
        u.core.script(cmd::DISCONNECT).on_channel(2).persistent().delay(80ms);
        units.push_back(&u);
    }

    Tally tally;
    std::atomic<bool> stop{false};
    std::atomic<int> opens{0};
    std::vector<std::atomic<u32>> current(UNITS);
    std::vector<std::thread> threads;
    for (int i = 0; i < UNITS; ++i) {
        // The application thread of unit i.
        threads.emplace_back([&, i] {
            const std::string target = units[i]->tcp_target();
            auto timed = [&](const char* call, long long bound_ms, auto&& fn) {
                const auto start = Clock::now();
                const Status status = fn();
                tally.add(call, status, status == STATUS_NOERROR ? "" : last_error(), ms_since(start),
                          bound_ms + MARGIN_MS);
                return status;
            };
            while (!stop) {
                u32 device = 0;
                // Ping and sweep of a unit that answers everything.
                const Status opened = timed("open", 500 + 8 * 300, [&] {
                    return api().PassThruOpen(const_cast<char*>(target.c_str()), &device);
                });
                if (opened != STATUS_NOERROR) continue;
                ++opens;
                current[i] = device;
                for (int round = 0; round < 3 && !stop; ++round) {
                    u32 a = 0;
                    u32 b = 0;
                    const Status ca = timed("connect", 1000, [&] {
                        return api().PassThruConnect(device, sim::protocol::CAN, 0, 500000, &a);
                    });
                    const Status cb = timed("connect", 1000, [&] {
                        return api().PassThruConnect(device, sim::protocol::ISO15765, 0, 500000, &b);
                    });
                    if (ca == STATUS_NOERROR) timed("disconnect", 1000, [&] { return api().PassThruDisconnect(a); });
                    if (cb == STATUS_NOERROR) timed("disconnect", 1000, [&] { return api().PassThruDisconnect(b); });
                    if (ca == ERR_INVALID_DEVICE_ID || cb == ERR_INVALID_DEVICE_ID) break;  // closed under us
                }
                current[i] = 0;
                timed("close", 1000 + 8 * 100, [&] { return api().PassThruClose(device); });
            }
        });
        // Another thread of the application that closes unit i's device at random moments.
        threads.emplace_back([&, i] {
            std::minstd_rand random(static_cast<unsigned>(i + 1));
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
                const u32 device = current[i].load();
                if (device == 0) continue;
                const auto start = Clock::now();
                const Status status = api().PassThruClose(device);
                tally.add("racing close", status, status == STATUS_NOERROR ? "" : last_error(), ms_since(start),
                          1000 + 8 * 100 + MARGIN_MS);
            }
        });
    }

    std::this_thread::sleep_for(RUN_FOR);
    stop = true;
    // A deadlock would hang the joins: wait for them on a watchdog.
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread joiner([&] {
        for (auto& t : threads) t.join();
        std::lock_guard lock(done_mutex);
        done = true;
        done_cv.notify_all();
    });
    {
        std::unique_lock lock(done_mutex);
        if (!done_cv.wait_for(lock, 30s, [&] { return done; })) {
            ADD_FAILURE() << "threads still running 30 s after the stop: deadlock";
            std::abort();
        }
    }
    joiner.join();

    for (auto& [outcome, count] : tally.outcomes) std::printf("  %-72s %d\n", outcome.c_str(), count);
    EXPECT_TRUE(tally.problems.empty()) << fmt::format("{}", fmt::join(tally.problems, "\n"));
    EXPECT_GE(opens.load(), UNITS);
}

}  // namespace
}  // namespace zorvik::itest
