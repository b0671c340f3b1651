#pragma once

#include <windows.h>

namespace zorvik {

using LoadLibraryExFunction = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);

// A DLL of the Windows system folder, loaded from there only (LOAD_LIBRARY_SEARCH_SYSTEM32).
// Windows 7 without update KB2533623 refuses that flag (ERROR_INVALID_PARAMETER); the DLL is
// then named by its full path in the system folder. On failure: null, with GetLastError set.
// `load` is LoadLibraryExW but for tests.
HMODULE load_system_dll(const wchar_t* name, LoadLibraryExFunction load = &LoadLibraryExW);

}  // namespace zorvik
