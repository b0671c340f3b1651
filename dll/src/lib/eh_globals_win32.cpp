// The C++ runtime's per-thread exception state, kept in the image's own TLS block.
//
// Every throw and catch asks __cxa_get_globals for the calling thread's record of caught and
// uncaught exceptions. The static runtime's own version keeps it in a thread_local, which the
// MinGW compiler emulates through the threads library: the first exception of a load takes a
// TLS index, a key, per-thread blocks and handles there, and no unload gives them back, so a
// host that loads us per session and has a call fail each time runs out of TLS slots. These two
// definitions are linked into the DLL ahead of the runtime, so its own are never pulled in; the
// record's layout is the one the Itanium C++ ABI gives it.
#include "image_tls_win32.hpp"

namespace {

struct EhGlobals {
    void* caught_exceptions;           // the innermost caught exception, a chain through them
    unsigned int uncaught_exceptions;  // thrown and not yet caught
};

ZORVIK_IMAGE_TLS EhGlobals EH_GLOBALS_TEMPLATE = {nullptr, 0};

}  // namespace

extern "C" {

EhGlobals* __cxa_get_globals_fast() noexcept { return zorvik::this_thread_copy(EH_GLOBALS_TEMPLATE); }
EhGlobals* __cxa_get_globals() noexcept { return zorvik::this_thread_copy(EH_GLOBALS_TEMPLATE); }

}  // extern "C"
