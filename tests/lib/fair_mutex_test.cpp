// The device lock when a waiter never takes its turn: a host thread ended while it waited
// leaves exactly that, a ticket in the queue and nobody to claim it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fair_mutex.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

long long ms_since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Dead waiters behind a holder, in front of a live one, and at the head of a free lock: the
// live thread gets the lock about one bound per dead ticket after the holder lets go.
TEST(FairLockDeadWaiter, PassedOverWithinTheBound) {
    struct Case {
        const char* name;
        int dead;   // unclaimed tickets in front of the live waiter
        bool held;  // a holder in front of them all
    };
    const Case cases[] = {{"one dead behind a holder", 1, true},
                          {"three dead behind a holder", 3, true},
                          {"one dead at the head of a free lock", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FairMutex lock;
        // Before the tickets: on a free lock the first one's turn starts when it is taken.
        auto released_at = SteadyClock::now();
        if (c.held) lock.lock();
        for (int i = 0; i < c.dead; ++i) lock.take_ticket();
        std::atomic<long long> waited{-1};
        std::atomic<bool> released{!c.held};
        std::thread live([&] {
            lock.lock();
            waited = ms_since(released_at);
            EXPECT_TRUE(released.load()) << "got the lock while it was held";
            lock.unlock();
        });
        if (c.held) {
            std::this_thread::sleep_for(50ms);  // the live one is queued behind the dead ones
            released_at = SteadyClock::now();
            released = true;
            lock.unlock();
        }
        live.join();
        const long long bound = FairMutex::CLAIM_BOUND.count();
        EXPECT_GE(waited.load(), bound * c.dead - 20);
        // Generous for loaded machines; a stuck queue would never let it in.
        EXPECT_LT(waited.load(), bound * c.dead + 2000);
        // The lock is free afterwards and granted at once.
        const auto start = SteadyClock::now();
        lock.lock();
        lock.unlock();
        EXPECT_LT(ms_since(start), 1000);
    }
}

// A live waiter too slow to take its turn in time is passed over but not shut out: it queues
// again and gets the lock after the one that was waiting behind it.
TEST(FairLockDeadWaiter, SlowWaiterQueuesAgain) {
    FairMutex lock;
    lock.lock();
    const std::uint64_t slow = lock.take_ticket();
    std::mutex order_mutex;
    std::vector<int> order;
    std::thread next([&] {
        std::lock_guard guard(lock);
        std::lock_guard o(order_mutex);
        order.push_back(1);
    });
    std::this_thread::sleep_for(30ms);
    lock.unlock();
    std::this_thread::sleep_for(FairMutex::CLAIM_BOUND * 2);  // longer than its turn lasts
    next.join();
    ASSERT_TRUE(lock.wait_turn(slow));
    {
        std::lock_guard o(order_mutex);
        order.push_back(2);
    }
    lock.unlock();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// Threads looping on the lock with dead tickets dropped in between: every thread makes all its
// rounds and no two ever hold the lock at once.
TEST(FairLockDeadWaiter, ExclusiveWithDeadTicketsAmongLiveOnes) {
    FairMutex lock;
    int inside = 0, most_inside = 0, total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                if (t == 0 && round % 50 == 0) lock.take_ticket();  // a waiter that died
                std::lock_guard guard(lock);
                most_inside = std::max(most_inside, ++inside);
                ++total;
                --inside;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(total, 800);
}


#if defined(_WIN32)
struct HolderArgs {
    FairMutex* lock;
    HANDLE locked;
};

// A thread function of its own, not a lambda: on 32-bit Windows it must be stdcall.
DWORD WINAPI hold_until_ended(void* p) {
    auto* a = static_cast<HolderArgs*>(p);
    a->lock->lock();
    SetEvent(a->locked);
    Sleep(INFINITE);
    return 0;
}

// A holder the host ends (TerminateThread) never unlocks: the waiter behind it takes the lock
// over within a few checks of the holder, and from then on the lock refuses everyone at once.
TEST(FairLockDeadHolder, TakenOverAndAbandonedForGood) {
    FairMutex lock;
    HANDLE locked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HolderArgs args{&lock, locked};
    HANDLE holder = CreateThread(nullptr, 0, hold_until_ended, &args, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(locked, 10000), WAIT_OBJECT_0);
    std::atomic<int> refused{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (!lock.lock_unless_abandoned()) ++refused;
        });
    }
    std::this_thread::sleep_for(FairMutex::CLAIM_BOUND * 2);
    EXPECT_EQ(refused.load(), 0) << "a live holder was taken for dead";
    const auto ended_at = SteadyClock::now();
    ASSERT_TRUE(TerminateThread(holder, 1));
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    CloseHandle(locked);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(refused.load(), 3);
    // Generous for loaded machines; a lock that waited for the dead holder would never return.
    EXPECT_LT(ms_since(ended_at), 10000);
    const auto start = SteadyClock::now();
    EXPECT_THROW(lock.lock(), LockAbandoned);
    EXPECT_FALSE(lock.lock_unless_abandoned());
    EXPECT_LT(ms_since(start), 1000);
}
#endif

#if defined(_WIN32)
struct HeldLock {
    FairMutex* lock;
    HANDLE locked;
};

DWORD WINAPI lock_and_stay(void* held_) {
    auto* held = static_cast<HeldLock*>(held_);
    held->lock->lock();
    SetEvent(held->locked);
    Sleep(INFINITE);
    return 0;
}

// The sweep of a call that died on its way through a close: a lock a running thread holds is
// left alone; once that thread has ended (and the host closed its handle, so only the lock's
// hold keeps it) the lock is abandoned for good, and waits for nothing doing so.
TEST(FairLockDeadHolder, AbandonedUnlessARunningThreadHoldsIt) {
    FairMutex free_lock;
    EXPECT_TRUE(free_lock.abandon_unless_held());
    EXPECT_FALSE(free_lock.lock_unless_abandoned());

    FairMutex lock;
    HeldLock held{&lock, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE holder = CreateThread(nullptr, 0, &lock_and_stay, &held, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(held.locked, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(lock.abandon_unless_held()) << "a running holder's lock was abandoned";
    ASSERT_TRUE(TerminateThread(holder, 1));
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    CloseHandle(held.locked);
    const auto start = SteadyClock::now();
    EXPECT_TRUE(lock.abandon_unless_held());
    EXPECT_FALSE(lock.lock_unless_abandoned());
    EXPECT_LT(ms_since(start), 1000);
}
#endif

}  // namespace
}  // namespace zorvik
