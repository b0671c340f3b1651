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
//
// A host may also end the thread that holds the lock (TerminateThread on a worker inside a long
// read or write; ExitProcess, which ends every other thread before the DLLs' detach, where a
// host DLL may still close the device). Its unlock never comes, so while it holds the lock, the
// lock holds the holder's thread (ThreadHold: a handle that can only wait for it), and a waiter
// asks whether that thread has ended, and asks again every HOLDER_CHECK_MS after. The number
// alone would not do: a host's pool makes threads until one gets the dead holder's number, and
// that live thread would pass for the holder for as long as it lives; an open handle keeps the
// number from being given again. The handle is closed at unlock and at the take-over, so a lock
// keeps nothing between calls. Where no handle could be opened the lock falls back on the
// number, asked after HOLDER_CHECK_MS. During process exit no other thread runs, so a waiter
// there takes over at once. What a dead holder was doing is not known
// (a frame half sent, the decoder in mid-step), so the lock is then abandoned for good: lock()
// throws LockAbandoned at once for every later call, and lock_unless_abandoned() tells the one
// caller that may still act on the object (its close) without holding it. Where threads have no
// number (POSIX) nothing of this runs.
struct LockAbandoned {};

class FairMutex {
public:
    static constexpr std::chrono::milliseconds CLAIM_BOUND{250};
    // A live holder keeps the lock for whole calls (a read's Timeout, a write of thousands of
    // messages), so a long wait proves nothing; the check costs one wait of no time on the held
    // handle, so it can be asked often. 250 ms keeps a close behind a dead holder within its
    // usual second.
    static constexpr std::uint32_t HOLDER_CHECK_MS = 250;

    void lock() {
        if (!lock_unless_abandoned()) throw LockAbandoned{};
    }

    // lock(), but false instead of the throw: the lock is then not held.
    [[nodiscard]] bool lock_unless_abandoned() noexcept {
        std::lock_guard guard(mutex_);
        return wait_locked(new_ticket());
    }

    void unlock() noexcept {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
            holder_hold_.reset();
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
    [[nodiscard]] bool wait_turn(std::uint64_t ticket) noexcept {
        std::lock_guard guard(mutex_);
        return wait_locked(ticket);
    }

    // For a call that died on its way through (an open or a close the host ended, whose device
    // no registry lookup finds any more): abandons the lock for good unless a running thread
    // holds it, so that the caller may close the device's link without it. True when no thread
    // can act under the lock any more. Never waits, since it also runs under the loader lock.
    [[nodiscard]] bool abandon_unless_held() noexcept {
        if (!mutex_.try_lock()) return false;
        std::lock_guard guard(mutex_, std::adopt_lock);
        if (held_) {
            if (!holder_hold_.ended()) return false;
            held_ = false;
            holder_hold_.reset();
        }
        abandoned_ = true;
        turn_.notify_all();
        return true;
    }

private:
    std::uint64_t new_ticket() noexcept {
        // On an empty queue the turn is granted at once.
        if (!held_ && serving_ == next_ticket_) granted_at_ = std::chrono::steady_clock::now();
        return next_ticket_++;
    }

    bool wait_locked(std::uint64_t ticket) noexcept {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            if (abandoned_) return false;
            if (held_) {
                if (holder_gone(started)) {
                    abandoned_ = true;
                    held_ = false;
                    holder_hold_.reset();
                    turn_.notify_all();
                    return false;
                }
                // The holder's unlock notifies; the time limit is the next look at the holder.
                turn_.wait_for(mutex_, HOLDER_CHECK_MS);
                continue;
            }
            if (serving_ == ticket) {
                held_ = true;
                holder_ = current_thread_id();
                holder_hold_ = ThreadHold::current();
                return true;
            }
            if (serving_ > ticket) {  // passed over: queue again
                ticket = new_ticket();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            const auto unclaimed = now - granted_at_;
            // During process exit no other thread runs to take its turn.
            if (unclaimed >= CLAIM_BOUND || process_is_exiting()) {
                ++serving_;  // its waiter is gone
                granted_at_ = now;
                turn_.notify_all();
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(CLAIM_BOUND - unclaimed).count();
            turn_.wait_for(mutex_, static_cast<std::uint32_t>(left));
        }
    }

    // Called with held_ set.
    bool holder_gone(std::chrono::steady_clock::time_point started) const noexcept {
        if (process_is_exiting()) return holder_ != 0 || holder_hold_;
        if (holder_hold_) return holder_hold_.ended();
        // Only the number is known. A holder with this thread's own number ended without
        // letting go and the system gave its number to this thread: no thread waits for a lock
        // it holds.
        if (holder_ == 0) return false;
        if (holder_ == current_thread_id()) return true;
        if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(HOLDER_CHECK_MS)) return false;
        return thread_has_ended(holder_);
    }

    Mutex mutex_;
    CondVar turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket whose turn it is, held or granted
    bool held_ = false;
    bool abandoned_ = false;   // its holder died: never held again
    std::uint32_t holder_ = 0;  // the holder's thread number, while held_
    ThreadHold holder_hold_;    // the holder's thread itself, while held_
    std::chrono::steady_clock::time_point granted_at_{};
};

}  // namespace zorvik
