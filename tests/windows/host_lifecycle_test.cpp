// zorvik_j2534.dll as hosts really treat it: calls from worker threads, FreeLibrary while one
// of them is still alive, loading it again, and thousands of load / call / unload cycles.
// Every test runs under a watchdog that ends the process when a step hangs; a thread stuck
// under the loader lock can keep even that from finishing under Wine, so the runner's
// time-out (scripts/wine-tests) is the last bound.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export_abi.hpp"
#include "j2534.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

using u32 = std::uint32_t;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Ends the process when it is not disarmed in time. Started before the library is loaded:
// a thread that already runs needs no loader lock to stop the process.
class Watchdog {
public:
    explicit Watchdog(DWORD ms) : done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ms_(ms) {
        thread_ = CreateThread(nullptr, 0, &Watchdog::run, this, 0, nullptr);
    }
    ~Watchdog() {
        SetEvent(done_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(done_);
    }

private:
    static DWORD WINAPI run(void* self_) {
        auto* self = static_cast<Watchdog*>(self_);
        if (WaitForSingleObject(self->done_, self->ms_) == WAIT_TIMEOUT) {
            const char text[] = "host_lifecycle: a step hung; watchdog ends the process\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &written, nullptr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }

    HANDLE done_;
    DWORD ms_;
    HANDLE thread_ = nullptr;
};

// The few exports these tests call, from one LoadLibraryW; FreeLibrary is the test's to call.
struct Library {
    HMODULE module = nullptr;
    Status(ZORVIK_API* open)(void*, u32*) = nullptr;
    Status(ZORVIK_API* close)(u32) = nullptr;
    Status(ZORVIK_API* read_version)(u32, char*, char*, char*) = nullptr;
    Status(ZORVIK_API* get_last_error)(char*) = nullptr;

    static Library load(const std::wstring& path) {
        Library lib;
        lib.module = LoadLibraryW(path.c_str());
        if (!lib.module) return lib;
        lib.open = reinterpret_cast<decltype(open)>(reinterpret_cast<void (*)()>(GetProcAddress(lib.module, "PassThruOpen")));
        lib.close = reinterpret_cast<decltype(close)>(reinterpret_cast<void (*)()>(GetProcAddress(lib.module, "PassThruClose")));
        lib.read_version = reinterpret_cast<decltype(read_version)>(
            reinterpret_cast<void (*)()>(GetProcAddress(lib.module, "PassThruReadVersion")));
        lib.get_last_error = reinterpret_cast<decltype(get_last_error)>(
            reinterpret_cast<void (*)()>(GetProcAddress(lib.module, "PassThruGetLastError")));
        return lib;
    }

    bool complete() const { return module && open && close && read_version && get_last_error; }

    std::string last_error() const {
        char buf[80] = {};
        get_last_error(buf);
        return buf;
    }

    // A refused open sets this thread's text; the text names the target, so each thread's own.
    std::string refused_open(const std::string& target) const {
        u32 device = 0;
        const Status s = open(const_cast<char*>(target.c_str()), &device);
        if (s == STATUS_NOERROR) {
            close(device);
            return "opened " + target;
        }
        return last_error();
    }

    // Opens the simulator, reads the versions, closes it; "" or what failed.
    std::string session(const std::string& target) const {
        u32 device = 0;
        if (open(const_cast<char*>(target.c_str()), &device) != STATUS_NOERROR) return "open: " + last_error();
        char firmware[80] = {}, dll[80] = {}, api[80] = {};
        std::string failure;
        if (read_version(device, firmware, dll, api) != STATUS_NOERROR) failure = "read version: " + last_error();
        if (close(device) != STATUS_NOERROR) failure += " close: " + last_error();
        return failure;
    }
};

bool module_loaded(const std::wstring& path) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &module) != 0;
}

// The TLS slots still free: all are taken, counted and given back.
int free_tls_slots() {
    std::vector<DWORD> taken;
    for (DWORD i; (i = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(i);
    for (DWORD i : taken) TlsFree(i);
    return static_cast<int>(taken.size());
}

std::string refusal(const std::string& target) {
    return fmt::format("{} is not a COM port, an IP address[:port] or wifi", target);
}

class HostLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dll = env("ZORVIK_TEST_DLL");
        if (dll.empty()) GTEST_SKIP() << "ZORVIK_TEST_DLL is not set";
        path_ = widen(dll);
    }
    std::wstring path_;
};

// A worker thread made by CreateThread, as a host's pool would run it.
class Worker {
public:
    template <typename F>
    explicit Worker(F body) : body_(std::move(body)) {
        handle_ = CreateThread(nullptr, 0, &Worker::run, this, 0, nullptr);
    }
    ~Worker() {
        if (handle_) CloseHandle(handle_);
    }
    bool ended_within(DWORD ms) const { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

private:
    static DWORD WINAPI run(void* self) {
        static_cast<Worker*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE handle_ = nullptr;
};

TEST_F(HostLifecycle, WorkerThreadsThenFreeLibraryWhileOneLivesThenReload) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    Watchdog watchdog(60000);

    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();

    constexpr int WORKERS = 8;
    std::mutex sim_turn;  // the simulator serves one link at a time
    std::vector<std::string> failures(WORKERS);
    HANDLE finished_calls = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE may_exit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> done{0};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.push_back(std::make_unique<Worker>([&, w] {
            std::string& failure = failures[w];
            // Each worker's refusal names the worker: a text from another thread would show.
            for (int round = 0; round < 20 && failure.empty(); ++round) {
                const std::string target = fmt::format("worker {} round {}!", w, round);
                const std::string text = lib.refused_open(target);
                if (text != refusal(target)) failure = fmt::format("round {}: \"{}\"", round, text);
            }
            if (failure.empty()) {
                std::lock_guard turn(sim_turn);
                failure = lib.session(sim);
            }
            if (++done == WORKERS) SetEvent(finished_calls);
            // The last worker stays alive until the host has unloaded the library.
            if (w == WORKERS - 1) WaitForSingleObject(may_exit, 30000);
        }));
    }
    ASSERT_EQ(WaitForSingleObject(finished_calls, 30000), WAIT_OBJECT_0) << "the workers' calls did not return";
    for (int w = 0; w < WORKERS - 1; ++w) EXPECT_TRUE(workers[w]->ended_within(10000)) << "worker " << w;
    for (int w = 0; w < WORKERS; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;

    // The host lets go of the library while a thread that used it still runs.
    ASSERT_TRUE(FreeLibrary(lib.module));
    EXPECT_FALSE(module_loaded(path_)) << "FreeLibrary left the library loaded (a thread still holds it)";
    SetEvent(may_exit);
    ASSERT_TRUE(workers[WORKERS - 1]->ended_within(10000)) << "the last worker did not end after FreeLibrary";
    CloseHandle(may_exit);
    CloseHandle(finished_calls);

    // Loaded again, the library works, from this thread and from a new one.
    Library again = Library::load(path_);
    ASSERT_TRUE(again.complete()) << "LoadLibraryW again: error " << GetLastError();
    EXPECT_EQ(again.session(sim), "");
    EXPECT_EQ(again.refused_open("again!"), refusal("again!"));
    std::string from_thread;
    Worker fresh([&] { from_thread = again.refused_open("fresh!"); });
    EXPECT_TRUE(fresh.ended_within(10000));
    EXPECT_EQ(from_thread, refusal("fresh!"));
    EXPECT_TRUE(FreeLibrary(again.module));
    EXPECT_FALSE(module_loaded(path_));
}

// A host that loads the library through its 8.3 short path: the "usb" word of the long file
// name still picks the link, ahead of the folder's configuration file.
TEST_F(HostLifecycle, FileNameWordReadFromTheLongNameUnderAShortPath) {
    Watchdog watchdog(60000);
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder = std::wstring(temp) + L"zorvik long folder " + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring copy = folder + L"\\zorvik_j2534_usb_interface.dll";
    const std::wstring cfg = folder + L"\\zorvik_j2534.cfg";
    ASSERT_TRUE(CopyFileW(path_.c_str(), copy.c_str(), FALSE));
    HANDLE file = CreateFileW(cfg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const char text[] = "device = from the file!\n";
    DWORD written = 0;
    WriteFile(file, text, sizeof text - 1, &written, nullptr);
    CloseHandle(file);

    wchar_t short_path[MAX_PATH];
    const DWORD n = GetShortPathNameW(copy.c_str(), short_path, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    const std::wstring short_name = std::wstring(short_path, n);
    EXPECT_EQ(short_name.find(L"zorvik_j2534_usb_interface"), std::wstring::npos) << narrow(short_name);

    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", nullptr);
    Library lib = Library::load(short_name);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW " << narrow(short_name) << ": error " << GetLastError();
    u32 device = 0;
    EXPECT_NE(lib.open(nullptr, &device), STATUS_NOERROR);
    EXPECT_TRUE(lib.last_error().starts_with("no ZORVIK Vantrel found")) << lib.last_error();
    FreeLibrary(lib.module);
    DeleteFileW(cfg.c_str());
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
}

// Process figures after a number of cycles.
struct Figures {
    DWORD handles = 0;
    ULONG_PTR next_handle = 0;  // Wine reports no handle count; its handle values come lowest-free first
    SIZE_T private_bytes = 0;
    int tls_free = 0;
};

Figures figures() {
    Figures f;
    GetProcessHandleCount(GetCurrentProcess(), &f.handles);
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    f.next_handle = reinterpret_cast<ULONG_PTR>(probe);
    CloseHandle(probe);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    f.private_bytes = counters.PagefileUsage;
    f.tls_free = free_tls_slots();
    return f;
}

// Hosts that load the library each time the user picks a device: thousands of cycles of
// LoadLibrary, calls from a new thread, thread exit, FreeLibrary leave nothing behind. Wine's
// own loading and unloading costs a few KB of process memory a cycle even when nothing of the
// library is called, so memory is compared with cycles that make no call.
TEST_F(HostLifecycle, ReloadCyclesLeaveNothingBehind) {
    // The library without its debug sections when the runner made such a copy: the same code,
    // loaded far faster.
    if (const std::string stripped = env("ZORVIK_TEST_RELOAD_DLL"); !stripped.empty()) path_ = widen(stripped);
    constexpr int WARM_UP = 20;
    constexpr int BASELINE = 200;
    constexpr int CYCLES = 3000;
    Watchdog watchdog(900000);  // some 60 ms a cycle under Wine, several times that on a loaded machine

    auto cycle = [&](int i, bool call) -> std::string {
        Library lib = Library::load(path_);
        if (!lib.complete()) return fmt::format("cycle {}: LoadLibraryW: error {}", i, GetLastError());
        std::string text = refusal("cycle!");
        Status close_status = ERR_INVALID_DEVICE_ID;
        {
            Worker worker([&] {
                if (!call) return;
                text = lib.refused_open("cycle!");
                close_status = lib.close(4242);
            });
            if (!worker.ended_within(10000)) return fmt::format("cycle {}: the thread did not end", i);
        }
        if (!FreeLibrary(lib.module)) return fmt::format("cycle {}: FreeLibrary: error {}", i, GetLastError());
        if (text != refusal("cycle!")) return fmt::format("cycle {}: \"{}\"", i, text);
        if (close_status != ERR_INVALID_DEVICE_ID) return fmt::format("cycle {}: close gave {}", i, close_status);
        if (module_loaded(path_)) return fmt::format("cycle {}: still loaded after FreeLibrary", i);
        return "";
    };

    for (int i = 0; i < WARM_UP; ++i) ASSERT_EQ(cycle(i, true), "");
    const Figures start = figures();
    for (int i = 0; i < BASELINE; ++i) ASSERT_EQ(cycle(i, false), "");
    const Figures before = figures();
    for (int i = WARM_UP; i < CYCLES; ++i) ASSERT_EQ(cycle(i, true), "");
    const Figures after = figures();

    const double baseline_per_cycle = (static_cast<double>(before.private_bytes) - start.private_bytes) / BASELINE;
    const double per_cycle = (static_cast<double>(after.private_bytes) - before.private_bytes) / (CYCLES - WARM_UP);
    std::printf("%d cycles with calls: handles %lu -> %lu, next handle %zu -> %zu, free TLS slots %d -> %d, "
                "private bytes %.0f a cycle (%.0f a cycle without calls)\n",
                CYCLES, static_cast<unsigned long>(before.handles), static_cast<unsigned long>(after.handles),
                static_cast<std::size_t>(before.next_handle), static_cast<std::size_t>(after.next_handle),
                before.tls_free, after.tls_free, per_cycle, baseline_per_cycle);
    const DWORD tls = TlsAlloc();
    EXPECT_NE(tls, TLS_OUT_OF_INDEXES);
    if (tls != TLS_OUT_OF_INDEXES) TlsFree(tls);
    // Over 2,980 cycles a leak of one slot, one handle or 64 bytes a cycle stands out.
    EXPECT_GE(after.tls_free, before.tls_free - 2);
    EXPECT_LE(after.handles, before.handles + 8);
    EXPECT_LE(after.next_handle, before.next_handle + 8 * 4);
    EXPECT_LE(per_cycle, baseline_per_cycle + 64);
}

}  // namespace
}  // namespace zorvik
