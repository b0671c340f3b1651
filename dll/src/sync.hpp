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
    // Takes the lock only if it is free at once.
    bool try_lock() noexcept;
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

// What a lock needs to tell a holder that the host ended (TerminateThread, or process exit,
// which ends every other thread before the DLLs are told) from one that is only slow. On POSIX
// no thread is ended from outside in the middle of a call, so these are stand-ins: no thread
// number (0), no thread ever ended, no process exit in progress.
//
// The calling thread's number; never 0 on Windows.
std::uint32_t current_thread_id() noexcept;
// True only when no running thread has the number `id`: it ended, or no thread has it. A
// number the system has since given to a new thread counts as running, the safe side for a
// lock (it keeps waiting). Opens and closes one handle to the thread.
bool thread_has_ended(std::uint32_t id) noexcept;
// True while the process is exiting: every thread but the caller has been ended already.
bool process_is_exiting() noexcept;

// A hold on one thread that outlives it: on Windows a handle that may only wait for the thread
// (SYNCHRONIZE). A number alone is not enough, since the system gives the number of an ended
// thread to a new one; an open handle keeps the ended thread's object, and with it its number,
// until it is closed. Empty when the handle could not be opened (and always on POSIX): it then
// never says ended, and a caller falls back on the number. Closed when dropped.
class ThreadHold {
public:
    ThreadHold() = default;
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;
    ThreadHold(ThreadHold&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    ThreadHold& operator=(ThreadHold&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    ~ThreadHold() { reset(); }

    // The calling thread.
    static ThreadHold current() noexcept;
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    // True once the thread has ended; false while it runs, and when empty.
    bool ended() const noexcept;
    void reset() noexcept;

private:
    void* handle_ = nullptr;
};

}  // namespace zorvik
