// The library's entry point. A guest in the host's process: it does nothing when it is loaded,
// nothing when threads start or end and nothing at process exit; every object of its own is
// built on first use and owns nothing the loader must clean. The two pieces of unload work
// allowed are below, and they stay this small.
#include <windows.h>

#include "bodies.hpp"
#include "unwind_tables.hpp"

namespace __gnu_cxx {
void __freeres() noexcept;  // the static C++ runtime's own clean-up, made for leak checkers
}

// Only when the host frees the library (a null lpReserved): at process exit (lpReserved set)
// other threads may have been ended inside us, the system takes back every handle, and nothing
// is owed.
//
// First the devices a host left open (a crash path, a plug-in host that frees us without
// PassThruClose): otherwise their port stays open for the life of the process (Windows opens a
// COM port for one user only, so the next load could not open it) and the unit keeps a
// connection nobody reads. Under the loader lock only what cannot load a library, wait for a
// thread or take a lock that another thread may hold: nothing is sent to the interface, a
// registry lock that is not free is left alone, a port is closed with CloseHandle, and a socket
// with a closesocket that does not linger, which returns at once. That closesocket is the one
// call beyond the kernel's: the guidance for DllMain forbids loading libraries, waiting for or
// synchronising with other threads, and tearing down what other DLLs may still use; a
// non-lingering close of a socket of our own, with Winsock started and its provider loaded
// since the open, does none of these. WSACleanup, which may unload the providers' DLLs, is
// never called here: the start it would undo is the one piece left to the process.
//
// Then what the C++ runtime took and never gives back, so that a host that loads us per session
// does not lose it at every FreeLibrary: the 32-bit unwinder's index of the library's unwind
// tables, built at the first exception of the load, and the emergency exception pool (some
// 70 KiB), taken from the heap when the image loads. (Each thread's exception state is in the
// image's TLS block: eh_globals_win32.cpp.)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        zorvik::release_at_unload();
        zorvik::release_unwind_tables();
        __gnu_cxx::__freeres();
    }
    return TRUE;
}
