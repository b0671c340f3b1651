// System DLLs loaded at run time come from the system folder, also on a Windows 7 that does
// not know LOAD_LIBRARY_SEARCH_SYSTEM32.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system_dll_win32.hpp"

namespace zorvik {
namespace {

struct LoadCall {
    std::wstring name;
    DWORD flags;
};
std::vector<LoadCall> CALLS;
DWORD REFUSAL = 0;  // the error of a call with LOAD_LIBRARY_SEARCH_SYSTEM32; 0: it succeeds
const HMODULE LOADED = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x10000));

HMODULE WINAPI fake_load(LPCWSTR name, HANDLE, DWORD flags) {
    CALLS.push_back({name, flags});
    if ((flags & LOAD_LIBRARY_SEARCH_SYSTEM32) && REFUSAL != 0) {
        SetLastError(REFUSAL);
        return nullptr;
    }
    return LOADED;
}

std::wstring system_folder() {
    wchar_t path[MAX_PATH];
    const UINT n = GetSystemDirectoryW(path, MAX_PATH);
    return std::wstring(path, n);
}

TEST(SystemDll, SearchFlagFirstFullPathOnlyWhenTheFlagIsRefused) {
    struct Case {
        const char* name;
        DWORD refusal;
        std::vector<std::wstring> names;  // as passed, in order
        std::vector<DWORD> flags;
        bool loaded;
        DWORD error;  // GetLastError after a failure
    };
    const std::wstring full = system_folder() + L"\\wlanapi.dll";
    const Case cases[] = {
        {"flag accepted", 0, {L"wlanapi.dll"}, {LOAD_LIBRARY_SEARCH_SYSTEM32}, true, 0},
        {"flag refused (Windows 7 without the update)", ERROR_INVALID_PARAMETER, {L"wlanapi.dll", full},
         {LOAD_LIBRARY_SEARCH_SYSTEM32, LOAD_WITH_ALTERED_SEARCH_PATH}, true, 0},
        {"no such DLL: no second try", ERROR_MOD_NOT_FOUND, {L"wlanapi.dll"}, {LOAD_LIBRARY_SEARCH_SYSTEM32}, false,
         ERROR_MOD_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CALLS.clear();
        REFUSAL = c.refusal;
        const HMODULE module = load_system_dll(L"wlanapi.dll", &fake_load);
        const DWORD error = GetLastError();
        EXPECT_EQ(module != nullptr, c.loaded);
        if (!c.loaded) {
            EXPECT_EQ(error, c.error);
        }
        ASSERT_EQ(CALLS.size(), c.names.size());
        for (std::size_t i = 0; i < CALLS.size(); ++i) {
            EXPECT_TRUE(CALLS[i].name == c.names[i]) << i;
            EXPECT_EQ(CALLS[i].flags, c.flags[i]) << i;
        }
    }
}

TEST(SystemDll, LoadsARealSystemDll) {
    HMODULE module = load_system_dll(L"powrprof.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    FreeLibrary(module);
}

}  // namespace
}  // namespace zorvik
