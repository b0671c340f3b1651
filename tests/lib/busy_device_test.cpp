// A device under pressure from both sides: an interface that stops taking bytes while a close
// runs, and host threads queueing for the device lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bodies.hpp"
#include "fair_mutex.hpp"
#include "last_error.hpp"
#include "registry.hpp"
#include "scripted_transport.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::LinkScript;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Every request answered with status 0 and four data bytes.
std::shared_ptr<LinkScript> answering_script() {
    auto script = std::make_shared<LinkScript>();
    script->answer_requests([](const Frame& request) {
        return test::response_bytes(request.seq, 0, std::vector<std::uint8_t>{0x10, 0x31, 0, 0});
    });
    script->wait_on_idle(50);
    return script;
}

// The interface stops reading while a call on another thread is sending and the host closes
// the device with four channels: the call ends at once, and the DISCONNECTs share the close's
// one-second budget instead of a send time-out each.
TEST(StalledLink, CloseKeepsItsBudgetAndEndsTheCallInFlight) {
    auto script = answering_script();
    const std::uint32_t id = register_device(Device(script->transport()));
    for (std::uint8_t ch = 1; ch <= 4; ++ch) register_channel(id, 6, 0, ch);
    script->stall_writes(true);

    std::atomic<long long> close_at{-1}, call_ended{-1};
    const auto origin = Clock::now();
    Status call_status = STATUS_NOERROR;
    std::string call_text;
    std::thread caller([&] {
        std::uint32_t volts = 0;
        call_status = ioctl(id, READ_VBATT, nullptr, &volts);
        call_ended = ms_since(origin);
        call_text = last_error_text();
    });
    while (script->stalled_writes() == 0 && ms_since(origin) < 5000) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);

    close_at = ms_since(origin);
    const auto start = Clock::now();
    EXPECT_EQ(close_device(id), STATUS_NOERROR);
    const long long close_ms = ms_since(start);
    caller.join();

    EXPECT_EQ(call_status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(call_text, "the device was closed while this call was in flight");
    RecordProperty("call_in_flight_ended_ms", static_cast<int>(call_ended.load() - close_at.load()));
    RecordProperty("close_ms", static_cast<int>(close_ms));
    // About 50 ms and about 1 s; bounded generously for loaded machines.
    EXPECT_LT(call_ended.load() - close_at.load(), 500);
    EXPECT_GE(close_ms, 900);
    EXPECT_LT(close_ms, 1700);
    EXPECT_TRUE(script->written_frames().empty());
}

// The sends of a close still go out, each with its answer, when the interface reads again.
TEST(StalledLink, CloseSendsEveryDisconnectOnAnOrdinaryLink) {
    auto script = answering_script();
    const std::uint32_t id = register_device(Device(script->transport()));
    for (std::uint8_t ch : {5, 2, 7}) register_channel(id, 6, 0, ch);
    EXPECT_EQ(close_device(id), STATUS_NOERROR);
    std::vector<std::uint8_t> channels;
    for (const Frame& f : script->written_frames()) {
        if (f.command == CMD_DISCONNECT) channels.push_back(f.channel);
    }
    EXPECT_EQ(channels, (std::vector<std::uint8_t>{2, 5, 7}));
}

// The lock goes to the threads in the order they asked, and a thread that lets it go and asks
// again queues behind the one already waiting.
TEST(FairLock, GrantedInTheOrderAsked) {
    FairMutex lock;
    std::mutex order_mutex;
    std::vector<int> order;
    auto note = [&](int who) {
        std::lock_guard guard(order_mutex);
        order.push_back(who);
    };

    lock.lock();
    std::vector<std::thread> waiters;
    for (int who = 1; who <= 3; ++who) {
        waiters.emplace_back([&, who] {
            std::lock_guard guard(lock);
            note(who);
        });
        std::this_thread::sleep_for(30ms);  // each has asked before the next starts
    }
    lock.unlock();
    lock.lock();  // asks again at once, behind the three
    note(0);
    lock.unlock();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

}  // namespace
}  // namespace zorvik
