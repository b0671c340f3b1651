#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "sync.hpp"

namespace zorvik {

// A lock granted in the order it was asked for. A plain mutex lets the thread that just
// released it take it straight back: a host thread looping on PassThruReadMsgs could then keep
// another thread's PassThruWriteMsgs waiting for many of its calls. Here a call waits at most
// for the calls that were already waiting when it came.
//
// A host may end a thread that was only waiting here (TerminateThread on a worker that looks
// stuck behind a long read). Its ticket would then hold the queue for ever, so a turn is only
// kept for CLAIM_BOUND after it was granted: a waiter that has not taken it by then is passed
// over by the next one. A live waiter takes its turn within a scheduler tick of the notify;
// one that was so slow that it was passed over takes a new ticket at the back of the queue.
class FairMutex {
public:
    static constexpr std::chrono::milliseconds CLAIM_BOUND{250};

    void lock() noexcept {
        std::lock_guard guard(mutex_);
        wait_locked(new_ticket());
    }

    void unlock() noexcept {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
            ++serving_;
            granted_at_ = std::chrono::steady_clock::now();
        }
        turn_.notify_all();
    }

    // lock() in its two steps, apart so that tests can leave a ticket unclaimed as a waiter
    // that died does.
    std::uint64_t take_ticket() noexcept {
        std::lock_guard guard(mutex_);
        return new_ticket();
    }
    void wait_turn(std::uint64_t ticket) noexcept {
        std::lock_guard guard(mutex_);
        wait_locked(ticket);
    }

private:
    static constexpr std::uint32_t HELD_WAIT_MS = 1000;

    std::uint64_t new_ticket() noexcept {
        // On an empty queue the turn is granted at once.
        if (!held_ && serving_ == next_ticket_) granted_at_ = std::chrono::steady_clock::now();
        return next_ticket_++;
    }

    void wait_locked(std::uint64_t ticket) noexcept {
        for (;;) {
            if (held_) {
                // The holder's unlock notifies; the time limit only keeps every wait bounded.
                turn_.wait_for(mutex_, HELD_WAIT_MS);
                continue;
            }
            if (serving_ == ticket) {
                held_ = true;
                return;
            }
            if (serving_ > ticket) {  // passed over: queue again
                ticket = new_ticket();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto unclaimed = now - granted_at_;
            if (unclaimed >= CLAIM_BOUND) {
                ++serving_;  // its waiter is gone
                granted_at_ = now;
                turn_.notify_all();
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(CLAIM_BOUND - unclaimed).count();
            turn_.wait_for(mutex_, static_cast<std::uint32_t>(left));
        }
    }

    Mutex mutex_;
    CondVar turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket whose turn it is, held or granted
    bool held_ = false;
    std::chrono::steady_clock::time_point granted_at_{};
};

}  // namespace zorvik
