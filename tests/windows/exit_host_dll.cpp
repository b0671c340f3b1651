// A host DLL as J2534 wrapper libraries are written: it loads zorvik_j2534.dll, opens a device,
// keeps a reader thread in PassThruReadMsgs, and closes the device in its own
// DLL_PROCESS_DETACH, also at process exit, as a C++ wrapper's static destructor would.
#include <windows.h>

#include <cstdint>

#include "export_abi.hpp"
#include "j2534.hpp"

namespace {

using zorvik::PASSTHRU_MSG;
using zorvik::Status;
using u32 = std::uint32_t;

Status(ZORVIK_API* open_fn)(void*, u32*) = nullptr;
Status(ZORVIK_API* close_fn)(u32) = nullptr;
Status(ZORVIK_API* connect_fn)(u32, u32, u32, u32, u32*) = nullptr;
Status(ZORVIK_API* read_fn)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
u32 device = 0;
u32 channel = 0;
bool opened = false;
HANDLE reading = nullptr;

template <typename F>
bool find(HMODULE module, F& f, const char* name) {
    f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    return f != nullptr;
}

DWORD WINAPI reader(void*) {
    static PASSTHRU_MSG msg;
    u32 n = 1;
    SetEvent(reading);
    read_fn(channel, &msg, &n, 60000);
    return 0;
}

}  // namespace

extern "C" {

// Loads the library, opens `target`, connects a CAN channel and starts the reader; returns 0
// once the reader is inside PassThruReadMsgs, else the step that failed.
ZORVIK_EXPORT int ZORVIK_API ZorvikHostStart(const wchar_t* library, const char* target) {
    HMODULE module = LoadLibraryW(library);
    if (!module) return 1;
    if (!find(module, open_fn, "PassThruOpen") || !find(module, close_fn, "PassThruClose") ||
        !find(module, connect_fn, "PassThruConnect") || !find(module, read_fn, "PassThruReadMsgs")) {
        return 2;
    }
    if (open_fn(const_cast<char*>(target), &device) != zorvik::STATUS_NOERROR) return 3;
    opened = true;
    if (connect_fn(device, zorvik::CAN, 0, 500000, &channel) != zorvik::STATUS_NOERROR) return 4;
    reading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, reader, nullptr, 0, nullptr);
    if (!thread) return 5;
    CloseHandle(thread);
    if (WaitForSingleObject(reading, 10000) != WAIT_OBJECT_0) return 6;
    Sleep(300);  // inside the read, holding the device
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && opened) close_fn(device);
    return TRUE;
}

}  // extern "C"
