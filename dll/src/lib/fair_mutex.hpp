#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorvik {

// A lock granted in the order it was asked for. A plain mutex lets the thread that just
// released it take it straight back: a host thread looping on PassThruReadMsgs could then keep
// another thread's PassThruWriteMsgs waiting for many of its calls. Here a call waits at most
// for the calls that were already waiting when it came.
class FairMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace zorvik
