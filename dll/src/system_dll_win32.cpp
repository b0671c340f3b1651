#include "system_dll_win32.hpp"

#include <cwchar>

namespace zorvik {

HMODULE load_system_dll(const wchar_t* name, LoadLibraryExFunction load) {
    HMODULE module = load(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    const std::size_t name_length = std::wcslen(name);
    if (n == 0 || n + 1 + name_length >= MAX_PATH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    path[n] = L'\\';
    std::wmemcpy(path + n + 1, name, name_length + 1);
    // A full path: the DLLs it imports are looked for beside it first, in the system folder.
    return load(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace zorvik
