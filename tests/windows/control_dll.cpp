// The yardstick of the heap-checked reload tests: a DLL built by the same toolchain with the
// same static runtime and the same system DLLs imported, that does nothing of its own but
// start Windows Sockets and make one socket, as every TCP session of the library does. What
// the loader, those system DLLs and the host's threads cost per load and unload shows in its
// cycles too (Wine's ws2_32, unloaded with the last module that imports it, keeps some 65
// bytes a time once a socket was made); anything beyond that is ours.
#include <winsock2.h>
#include <windows.h>
#include <setupapi.h>

#include "export_abi.hpp"

extern "C" {

ZORVIK_EXPORT int ZORVIK_API ZorvikControlCall(int value) {
    if (value < 0) {  // never: the calls are here for their imports
        RegCloseKey(nullptr);
        SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE);
    }
    return value + 1;
}

// 0 when Winsock started and a socket was made and closed.
ZORVIK_EXPORT int ZORVIK_API ZorvikControlSocket() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const int result = s == INVALID_SOCKET ? 2 : 0;
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return result;
}

}  // extern "C"
