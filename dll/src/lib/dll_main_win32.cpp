// The library's entry point. A guest in the host's process: it does nothing when it is loaded,
// nothing when threads start or end and nothing at process exit; every object of its own is
// built on first use and owns nothing the loader must clean. The one piece of unload work
// allowed is below, and it stays this small.
#include <windows.h>

namespace __gnu_cxx {
void __freeres() noexcept;  // the static C++ runtime's own clean-up, made for leak checkers
}

// The static C++ runtime takes its emergency exception pool (some 70 KiB) from the heap when
// the image loads and never gives it back, so a host that loads us per session would lose it
// at every FreeLibrary. Given back only when the host frees the library (a null lpReserved):
// at process exit (lpReserved set) other threads may still be inside us, and nothing is owed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) __gnu_cxx::__freeres();
    return TRUE;
}
