// Holds a DLL loaded, as a J2534 application does during a session, so that the installer test
// sees the package refuse to change it. Usage: dll_holder <dll> <stop file>: prints "loaded",
// then keeps the DLL until the stop file exists (at most two minutes).
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    HMODULE dll = LoadLibraryW(argv[1]);
    if (dll == nullptr) {
        std::printf("LoadLibrary failed: error %lu\n", GetLastError());
        return 1;
    }
    std::printf("loaded\n");
    std::fflush(stdout);
    for (int i = 0; i < 1200 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    FreeLibrary(dll);
    return 0;
}
