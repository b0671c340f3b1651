// The package's own check, run before it changes any file. A DLL that a J2534 application has
// loaded, or the configuration program while it runs, can be neither replaced nor removed until
// that program ends: Windows Installer would leave the old file in place until a restart (and
// an upgrade would already report the new version). So the package stops first and says which
// files are in use, by which programs, and what to close.
//
// Two ways to see a file in use, since an immediate custom action runs with the rights of the
// user who started the install (under UAC without administrator rights):
// - the modules of every process the user may inspect (the user's own programs, 32-bit ones
//   included), which names the programs;
// - opening the file for writing, which a loaded image refuses whoever loaded it; a user without
//   write access to the folder learns nothing from it ("access denied").

#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <psapi.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    std::wstring value(MAX_PATH, L'\0');
    auto size = static_cast<DWORD>(value.size());
    UINT result = MsiGetPropertyW(install, name, value.data(), &size);
    if (result == ERROR_MORE_DATA) {
        value.resize(size + 1);
        size = static_cast<DWORD>(value.size());
        result = MsiGetPropertyW(install, name, value.data(), &size);
    }
    if (result != ERROR_SUCCESS) return {};
    value.resize(size);
    return value;
}

void message(MSIHANDLE install, INSTALLMESSAGE kind, const std::wstring& text) {
    // Field 0 is the message's template; our paths and names hold no brackets for it to expand.
    MSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiProcessMessage(install, kind, record);
    MsiCloseHandle(record);
}

// One line in the installer's log (msiexec /l*v).
void log_line(MSIHANDLE install, const std::wstring& text) { message(install, INSTALLMESSAGE_INFO, text); }

// The open's error code, 0 when it opened.
DWORD open_for_writing(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

struct InUse {
    std::wstring path;
    std::vector<std::wstring> programs;  // "name (process N)"; empty when only the open refused
};

// Adds, for each process the user may inspect, its name to every file of `found` it has loaded.
void find_programs(std::vector<InUse>& found) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return;
    ids.resize(bytes / sizeof(DWORD));
    const DWORD self = GetCurrentProcessId();
    std::vector<HMODULE> modules(2048);
    std::wstring name(MAX_PATH * 4, L'\0');
    for (const DWORD id : ids) {
        if (id == 0 || id == self) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
        if (process == nullptr) continue;
        DWORD needed = 0;
        if (EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                 &needed, LIST_MODULES_ALL)) {
            const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), modules.size());
            for (std::size_t i = 0; i < count; ++i) {
                const DWORD length = GetModuleFileNameExW(process, modules[i], name.data(), static_cast<DWORD>(name.size()));
                if (length == 0) continue;
                const std::wstring module(name.data(), length);
                for (InUse& file : found) {
                    if (!same_path(module, file.path)) continue;
                    const DWORD base = GetModuleBaseNameW(process, nullptr, name.data(), static_cast<DWORD>(name.size()));
                    file.programs.push_back(fmt::format(L"{} (process {})", std::wstring(name.data(), base), id));
                }
            }
        }
        CloseHandle(process);
    }
}

struct PackageFile {
    const wchar_t* folder;  // the directory property, which ends with a backslash
    const wchar_t* name;
};

constexpr PackageFile FILES[] = {
    {L"INSTALLDIR64", L"zorvik_j2534.dll"}, {L"INSTALLDIR64", L"zorvik_j2534_wifi.dll"},
    {L"INSTALLDIR64", L"zorvik_config.exe"}, {L"INSTALLDIR32", L"zorvik_j2534.dll"},
    {L"INSTALLDIR32", L"zorvik_j2534_wifi.dll"},
};

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckFilesInUse(MSIHANDLE install) {
    std::vector<InUse> files;
    for (const PackageFile& file : FILES) {
        const std::wstring folder = property(install, file.folder);
        if (folder.empty()) {
            log_line(install, fmt::format(L"CheckFilesInUse: no folder {}", file.folder));
            continue;
        }
        files.push_back({folder + file.name, {}});
    }
    find_programs(files);

    std::wstring busy;
    for (const InUse& file : files) {
        const DWORD error = open_for_writing(file.path);
        log_line(install, fmt::format(L"CheckFilesInUse: {}: open for writing: error {}, loaded by {} program(s)",
                                      file.path, error, file.programs.size()));
        if (!file.programs.empty()) {
            std::wstring programs;
            for (const std::wstring& program : file.programs) programs += (programs.empty() ? L"" : L", ") + program;
            busy += fmt::format(L"\n{}, loaded by {}", file.path, programs);
        } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            busy += fmt::format(L"\n{}, loaded by a program of another user or with higher rights", file.path);
        }
    }
    if (busy.empty()) return ERROR_SUCCESS;
    message(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR),
            fmt::format(L"ZORVIK VANTREL cannot be installed, upgraded or removed while these files are in use:{}\n\n"
                        L"Close the J2534 applications that use the ZORVIK VANTREL interface, and the "
                        L"configuration program, then try again.",
                        busy));
    return ERROR_INSTALL_FAILURE;
}
