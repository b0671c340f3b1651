#pragma once

#include "j2534.hpp"
#include "last_error.hpp"
#include "unwind_tables.hpp"

namespace zorvik {

// Runs one export's body. Anything the body throws (a broken invariant, a failed allocation)
// stops at this frame: the locks it held unwind with it, the thread's text becomes
// "internal error" and the application gets ERR_FAILED.
template <typename Body>
Status run_guarded(Body&& body) noexcept {
    ensure_own_unwind_tables();
    try {
        return body();
    } catch (...) {
        try {
            set_last_error("internal error");
        } catch (...) {
        }
        return ERR_FAILED;
    }
}

}  // namespace zorvik
