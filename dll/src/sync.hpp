#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace zorvik {

// The library's locks and waits. On Windows they are the system's own SRW lock and condition
// variable: the standard ones of the static runtime go through its threads library, which
// takes a TLS index, an event and a thread handle for each thread that waits, and only gives
// them back at thread exit through a callback that is gone once the host has unloaded us.
// The Win32 objects are a pointer each, zero when free, and need nothing at all afterwards.
// On Linux the standard ones are used.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() noexcept;
    void unlock() noexcept;

private:
    friend class CondVar;
#if defined(_WIN32)
    void* srw_ = nullptr;  // an SRWLOCK
#else
    std::mutex mutex_;
#endif
};

class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;
    // Releases `held` (locked by the caller), waits for a notify or `ms`, whichever is first
    // (or wakes for no reason), and takes `held` again. Callers re-check their condition.
    void wait_for(Mutex& held, std::uint32_t ms) noexcept;
    void notify_all() noexcept;

private:
#if defined(_WIN32)
    void* cv_ = nullptr;  // a CONDITION_VARIABLE
#else
    std::condition_variable cv_;
#endif
};

// Lets another ready thread run.
void yield_thread() noexcept;

}  // namespace zorvik
