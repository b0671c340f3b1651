#include <windows.h>

#include "sync.hpp"

namespace zorvik {
namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK srw(void*& state) { return reinterpret_cast<PSRWLOCK>(&state); }
PCONDITION_VARIABLE cv(void*& state) { return reinterpret_cast<PCONDITION_VARIABLE>(&state); }

}  // namespace

void Mutex::lock() noexcept { AcquireSRWLockExclusive(srw(srw_)); }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(srw(srw_)); }

void CondVar::wait_for(Mutex& held, std::uint32_t ms) noexcept {
    // A time-out (FALSE, ERROR_TIMEOUT) is one of the wakes the caller re-checks after.
    SleepConditionVariableSRW(cv(cv_), srw(held.srw_), ms, 0);
}

void CondVar::notify_all() noexcept { WakeAllConditionVariable(cv(cv_)); }

void yield_thread() noexcept { SwitchToThread(); }

}  // namespace zorvik
