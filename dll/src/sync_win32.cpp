#include <windows.h>

#include <atomic>

#include "sync.hpp"

namespace zorvik {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK srw(void*& state) { return reinterpret_cast<PSRWLOCK>(&state); }
PCONDITION_VARIABLE cv(void*& state) { return reinterpret_cast<PCONDITION_VARIABLE>(&state); }

}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(srw(srw_)); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(srw(srw_)) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(srw_)); }

void CondVar::wait_for(Mutex& held, std::uint32_t ms) noexcept {
    // A time-out (FALSE, ERROR_TIMEOUT) is one of the wakes the caller re-checks after.
    SleepConditionVariableSRW(cv(cv_), srw(held.srw_), ms, 0);
}

void CondVar::notify_all() noexcept { WakeAllConditionVariable(cv(cv_)); }

void yield_thread() noexcept { SwitchToThread(); }

std::uint32_t current_thread_id() noexcept { return GetCurrentThreadId(); }

bool thread_has_ended(std::uint32_t id) noexcept {
    // SYNCHRONIZE is granted on the threads of one's own process; the handle is signalled
    // once the thread has ended.
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
    if (thread == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no thread has it
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

ThreadHold ThreadHold::current() noexcept {
    ThreadHold hold;
    hold.handle_ = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    return hold;
}

bool ThreadHold::ended() const noexcept { return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

void ThreadHold::reset() noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

bool process_is_exiting() noexcept {
    // ntdll's own flag, raised in ExitProcess after the other threads were ended and before
    // the DLLs' DLL_PROCESS_DETACH. Looked up without loading anything: ntdll is in every
    // process. Where the function is missing the answer is no, and the thread check serves.
    using Query = BOOLEAN(WINAPI*)();
    constinit static std::atomic<Query> query{nullptr};
    constinit static std::atomic<bool> looked{false};
    if (!looked.load(std::memory_order_acquire)) {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        FARPROC f = ntdll ? GetProcAddress(ntdll, "RtlDllShutdownInProgress") : nullptr;
        query.store(reinterpret_cast<Query>(reinterpret_cast<void (*)()>(f)), std::memory_order_relaxed);
        looked.store(true, std::memory_order_release);
    }
    const Query q = query.load(std::memory_order_relaxed);
    return q != nullptr && q() != 0;
}

}  // namespace zorvik
