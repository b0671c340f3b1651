#pragma once

#include "fair_mutex.hpp"
#include "j2534.hpp"
#include "last_error.hpp"
#include "unwind_tables.hpp"

namespace zorvik {

inline constexpr char ABANDONED_DEVICE_TEXT[] =
    "a thread ended inside a call on this device; only PassThruClose works now";

// Runs one export's body. Anything the body throws (a broken invariant, a failed allocation)
// stops at this frame: the locks it held unwind with it, the thread's text becomes
// "internal error" and the application gets ERR_FAILED. A device whose lock was abandoned (a
// thread ended inside a call on it) refuses every call but its close, with its own text. What
// the first exception of a load costs the runtime is given back at unload (dll_main_win32.cpp).
// A library whose unwinder cannot find its tables could catch nothing, so it runs no body.
template <typename Body>
Status run_guarded(Body&& body) noexcept {
    if (!ensure_own_unwind_tables()) {
        set_last_error("internal error");
        return ERR_FAILED;
    }
    try {
        return body();
    } catch (const LockAbandoned&) {
        try {
            set_last_error(ABANDONED_DEVICE_TEXT);
        } catch (...) {
        }
        return ERR_FAILED;
    } catch (...) {
        try {
            set_last_error("internal error");
        } catch (...) {
        }
        return ERR_FAILED;
    }
}

}  // namespace zorvik
