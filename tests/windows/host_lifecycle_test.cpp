// zorvik_j2534.dll as hosts really treat it: calls from worker threads, FreeLibrary while one
// of them is still alive, loading it again, thousands of load / call / unload cycles with two
// threads on one device, and a host that ends a thread waiting for the device.
// Every test runs under a watchdog that ends the process when a step hangs; a thread stuck
// under the loader lock can keep even that from finishing under Wine, so the runner's
// time-out (scripts/wine-tests) is the last bound.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <winver.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "frame.hpp"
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
    Status(ZORVIK_API* connect)(u32, u32, u32, u32, u32*) = nullptr;
    Status(ZORVIK_API* disconnect)(u32) = nullptr;
    Status(ZORVIK_API* read_msgs)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
    Status(ZORVIK_API* write_msgs)(u32, PASSTHRU_MSG*, u32*, u32) = nullptr;
    Status(ZORVIK_API* ioctl)(u32, u32, void*, void*) = nullptr;

    template <typename F>
    void find(F& f, const char* name) {
        f = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    static Library load(const std::wstring& path) {
        Library lib;
        lib.module = LoadLibraryW(path.c_str());
        if (!lib.module) return lib;
        lib.find(lib.open, "PassThruOpen");
        lib.find(lib.close, "PassThruClose");
        lib.find(lib.read_version, "PassThruReadVersion");
        lib.find(lib.get_last_error, "PassThruGetLastError");
        lib.find(lib.connect, "PassThruConnect");
        lib.find(lib.disconnect, "PassThruDisconnect");
        lib.find(lib.read_msgs, "PassThruReadMsgs");
        lib.find(lib.write_msgs, "PassThruWriteMsgs");
        lib.find(lib.ioctl, "PassThruIoctl");
        return lib;
    }

    bool complete() const {
        return module && open && close && read_version && get_last_error && connect && disconnect && read_msgs &&
               write_msgs && ioctl;
    }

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
    // As a host ends a thread that looks stuck.
    bool terminate() const {
        return TerminateThread(handle_, 1) && WaitForSingleObject(handle_, 5000) == WAIT_OBJECT_0;
    }
    HANDLE handle() const { return handle_; }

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

// The handles this process holds, from the system's table of all handles (Wine answers this;
// its GetProcessHandleCount says 0). The entry layout of SystemExtendedHandleInformation.
struct HandleEntry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle;
    ULONG granted_access;
    USHORT creator_back_trace;
    USHORT type_index;
    ULONG attributes;
    ULONG reserved;
};
struct HandleTable {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH_CODE = static_cast<LONG>(0xC0000004);

// The handles this process holds; with `events_too` false, those of any kind but an event.
long process_handles(bool events_too = true) {
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::vector<unsigned char> buf(1 << 20);
    // An event of the count's own, to learn the kind's number; not counted.
    const HANDLE probe_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buf.data(), static_cast<ULONG>(buf.size()), &needed);
        if (status == STATUS_INFO_LENGTH_MISMATCH_CODE) {
            buf.resize(std::max<std::size_t>(buf.size() * 2, needed + 65536));
            continue;
        }
        if (status != 0) break;
        const auto* table = reinterpret_cast<const HandleTable*>(buf.data());
        const ULONG_PTR self = GetCurrentProcessId();
        const auto probe = reinterpret_cast<ULONG_PTR>(probe_event);
        int event_type = -1;
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            if (table->entries[i].process_id == self && table->entries[i].handle == probe) {
                event_type = table->entries[i].type_index;
            }
        }
        long n = 0;
        for (ULONG_PTR i = 0; i < table->count; ++i) {
            const HandleEntry& e = table->entries[i];
            if (e.process_id == self && e.handle != probe && (events_too || e.type_index != event_type)) ++n;
        }
        CloseHandle(probe_event);
        return n;
    }
    CloseHandle(probe_event);
    return -1;
}

// The bytes in busy blocks of every heap of the process.
long long busy_heap_bytes() {
    HANDLE heaps[256];
    const DWORD n = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
    long long total = 0;
    for (DWORD i = 0; i < n; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// Process figures after a number of cycles.
struct Figures {
    long handles = 0;
    ULONG_PTR next_handle = 0;  // Wine's handle values come lowest-free first
    SIZE_T private_bytes = 0;
    long long heap_bytes = 0;
    int tls_free = 0;
};

Figures figures() {
    Figures f;
    f.heap_bytes = busy_heap_bytes();
    f.handles = process_handles();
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

std::wstring program_path() {
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return std::wstring(exe, n);
}

std::wstring beside_program(const wchar_t* name) {
    const std::wstring path = program_path();
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// The control DLL: ZORVIK_TEST_CONTROL_DLL, else zorvik_control.dll beside this program.
std::wstring control_dll_path() {
    if (const std::string set = env("ZORVIK_TEST_CONTROL_DLL"); !set.empty()) return widen(set);
    return beside_program(L"zorvik_control.dll");
}

// Hosts that load the library each time the user picks a device: thousands of cycles of
// LoadLibrary, calls from a new thread (an open by name, one with no name, which reads the
// environment, the file name and the configuration file), thread exit, FreeLibrary leave
// nothing behind. Wine's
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
    // The target of the opens with no name: refused, so that no discovery runs.
    wchar_t saved_target[256];
    const DWORD saved = GetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", saved_target, 256);
    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", L"unnamed!");

    auto cycle = [&](int i, bool call) -> std::string {
        Library lib = Library::load(path_);
        if (!lib.complete()) return fmt::format("cycle {}: LoadLibraryW: error {}", i, GetLastError());
        std::string text = refusal("cycle!");
        std::string unnamed = refusal("unnamed!");
        Status close_status = ERR_INVALID_DEVICE_ID;
        {
            Worker worker([&] {
                if (!call) return;
                text = lib.refused_open("cycle!");
                u32 device = 0;
                if (lib.open(nullptr, &device) == STATUS_NOERROR) lib.close(device);
                unnamed = lib.last_error();
                close_status = lib.close(4242);
            });
            if (!worker.ended_within(10000)) return fmt::format("cycle {}: the thread did not end", i);
        }
        if (!FreeLibrary(lib.module)) return fmt::format("cycle {}: FreeLibrary: error {}", i, GetLastError());
        if (text != refusal("cycle!")) return fmt::format("cycle {}: \"{}\"", i, text);
        if (unnamed != refusal("unnamed!")) return fmt::format("cycle {}, no name: \"{}\"", i, unnamed);
        if (close_status != ERR_INVALID_DEVICE_ID) return fmt::format("cycle {}: close gave {}", i, close_status);
        if (module_loaded(path_)) return fmt::format("cycle {}: still loaded after FreeLibrary", i);
        return "";
    };

    // The control DLL, called the same way: the yardstick of the heap.
    const std::wstring control = control_dll_path();
    auto control_cycle = [&](int i) -> std::string {
        HMODULE module = LoadLibraryW(control.c_str());
        if (!module) return fmt::format("control cycle {}: LoadLibraryW: error {}", i, GetLastError());
        using Call = int(ZORVIK_API*)(int);
        const auto call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ZorvikControlCall")));
        int result = 0;
        {
            Worker worker([&] { result = call ? call(1) : 0; });
            if (!worker.ended_within(10000)) return fmt::format("control cycle {}: the thread did not end", i);
        }
        FreeLibrary(module);
        return result == 2 ? "" : fmt::format("control cycle {}: the call failed", i);
    };

    for (int i = 0; i < WARM_UP; ++i) {
        ASSERT_EQ(cycle(i, true), "");
        ASSERT_EQ(control_cycle(i), "");
    }
    const Figures control_start = figures();
    for (int i = 0; i < BASELINE; ++i) ASSERT_EQ(control_cycle(i), "");
    const Figures start = figures();
    for (int i = 0; i < BASELINE; ++i) ASSERT_EQ(cycle(i, false), "");
    const Figures before = figures();
    for (int i = WARM_UP; i < CYCLES; ++i) {
        ASSERT_EQ(cycle(i, true), "");
        // Checked on the way too: a slot lost each cycle would end the process (the threads
        // library aborts when none is left) before the figures below are taken.
        if (i % 100 == 0) {
            ASSERT_GE(free_tls_slots(), before.tls_free - 2) << "TLS slots lost by cycle " << i;
        }
    }
    const Figures after = figures();
    SetEnvironmentVariableW(L"ZORVIK_J2534_DEVICE", saved > 0 && saved < 256 ? saved_target : nullptr);

    const double baseline_per_cycle = (static_cast<double>(before.private_bytes) - start.private_bytes) / BASELINE;
    const double per_cycle = (static_cast<double>(after.private_bytes) - before.private_bytes) / (CYCLES - WARM_UP);
    const double heap_per_cycle = static_cast<double>(after.heap_bytes - before.heap_bytes) / (CYCLES - WARM_UP);
    const double control_heap = static_cast<double>(start.heap_bytes - control_start.heap_bytes) / BASELINE;
    const double baseline_heap = static_cast<double>(before.heap_bytes - start.heap_bytes) / BASELINE;
    std::printf("%d cycles with calls: handles %ld -> %ld, next handle %zu -> %zu, free TLS slots %d -> %d, "
                "private bytes %.0f a cycle (%.0f a cycle without calls), busy heap %.1f bytes a cycle "
                "(%.1f without calls, control DLL %.1f)\n",
                CYCLES, before.handles, after.handles,
                static_cast<std::size_t>(before.next_handle), static_cast<std::size_t>(after.next_handle),
                before.tls_free, after.tls_free, per_cycle, baseline_per_cycle, heap_per_cycle, baseline_heap,
                control_heap);
    const DWORD tls = TlsAlloc();
    EXPECT_NE(tls, TLS_OUT_OF_INDEXES);
    if (tls != TLS_OUT_OF_INDEXES) TlsFree(tls);
    // Over 2,980 cycles a leak of one slot, one handle or 64 bytes a cycle stands out.
    EXPECT_GE(after.tls_free, before.tls_free - 2);
    EXPECT_GE(before.handles, 0) << "the handle table could not be read";
    EXPECT_LE(after.handles, before.handles + 8);
    EXPECT_LE(after.next_handle, before.next_handle + 8 * 4);
    EXPECT_LE(per_cycle, baseline_per_cycle + 64);
    // Less than the smallest block a heap hands out. The 32-bit control DLL registers its
    // unwind tables at load with the static unwinder, whose lock costs it a block a load: the
    // cycles without calls are the finer yardstick there.
    EXPECT_LE(heap_per_cycle, control_heap + 8);
    EXPECT_LE(heap_per_cycle, baseline_heap + 8);
}

// ---- Two host threads on one device ----------------------------------------------------

// Runs two bodies at once on two host threads and waits for both; false when one of them did
// not end within 20 s.
class HostThreads {
public:
    virtual ~HostThreads() = default;
    virtual bool run(std::function<void()> first, std::function<void()> second) = 0;
};

// New threads for every run, ended before it returns.
class FreshThreads final : public HostThreads {
public:
    bool run(std::function<void()> first, std::function<void()> second) override {
        Worker a(std::move(first));
        Worker b(std::move(second));
        const bool a_ended = a.ended_within(20000);
        return b.ended_within(20000) && a_ended;
    }
};

// Two threads that live across all runs, as a host's own threads do.
class LastingThreads final : public HostThreads {
public:
    LastingThreads() {
        for (Slot& s : slots_) {
            s.go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            s.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            s.thread = CreateThread(nullptr, 0, &LastingThreads::loop, &s, 0, nullptr);
        }
    }
    ~LastingThreads() override {
        for (Slot& s : slots_) {
            s.quit = true;
            SetEvent(s.go);
            WaitForSingleObject(s.thread, 10000);
            CloseHandle(s.thread);
            CloseHandle(s.go);
            CloseHandle(s.done);
        }
    }
    bool run(std::function<void()> first, std::function<void()> second) override {
        slots_[0].body = std::move(first);
        slots_[1].body = std::move(second);
        for (Slot& s : slots_) SetEvent(s.go);
        bool ended = true;
        for (Slot& s : slots_) ended = WaitForSingleObject(s.done, 20000) == WAIT_OBJECT_0 && ended;
        return ended;
    }

private:
    struct Slot {
        HANDLE go = nullptr, done = nullptr, thread = nullptr;
        std::function<void()> body;
        std::atomic<bool> quit{false};
    };
    static DWORD WINAPI loop(void* slot) {
        auto* s = static_cast<Slot*>(slot);
        for (;;) {
            WaitForSingleObject(s->go, INFINITE);
            if (s->quit) return 0;
            s->body();
            s->body = nullptr;
            SetEvent(s->done);
        }
    }
    Slot slots_[2];
};

// One session from two host threads: a reader holding the device in PassThruReadMsgs and a
// second thread queued behind it for the versions and the battery voltage. "" or what failed.
std::string contended_session(const Library& lib, const std::string& sim, HostThreads& threads) {
    u32 device = 0;
    if (lib.open(const_cast<char*>(sim.c_str()), &device) != STATUS_NOERROR) return "open: " + lib.last_error();
    std::string failure;
    u32 channel = 0;
    if (lib.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
        failure = "connect: " + lib.last_error();
    } else {
        HANDLE reading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::string reader_failure, other_failure;
        const bool ended = threads.run(
            [&] {
                PASSTHRU_MSG msg{};
                u32 n = 1;
                SetEvent(reading);
                const Status s = lib.read_msgs(channel, &msg, &n, 40);
                if (s != ERR_BUFFER_EMPTY) reader_failure = fmt::format("read: {} \"{}\"", s, lib.last_error());
            },
            [&] {
                WaitForSingleObject(reading, 5000);
                Sleep(5);  // the reader holds the device by now
                char firmware[80] = {}, dll[80] = {}, api[80] = {};
                if (lib.read_version(device, firmware, dll, api) != STATUS_NOERROR) {
                    other_failure = "version: " + lib.last_error();
                }
                u32 millivolts = 0;
                if (lib.ioctl(device, READ_VBATT, nullptr, &millivolts) != STATUS_NOERROR) {
                    other_failure += " battery: " + lib.last_error();
                }
            });
        CloseHandle(reading);
        if (!ended) return "the host threads' calls did not end";
        failure = reader_failure + other_failure;
        if (lib.disconnect(channel) != STATUS_NOERROR) failure += " disconnect: " + lib.last_error();
    }
    if (lib.close(device) != STATUS_NOERROR) failure += " close: " + lib.last_error();
    return failure;
}

// ZORVIK_TEST_RELOAD_CYCLES, or the count given.
int reload_cycles(int fallback) {
    const int n = std::atoi(env("ZORVIK_TEST_RELOAD_CYCLES").c_str());
    return n > 0 ? n : fallback;
}

// Load, a session from two threads on one device, unload, thousands of times: no TLS slot and
// no handle is lost, and the heap grows no more per cycle than with the control DLL, which the
// same threads load, call and unload.
void contended_reloads(const std::wstring& path, const std::string& sim, HostThreads& threads, const char* label) {
    const int cycles = reload_cycles(1500);
    const int control_cycles = std::clamp(cycles / 5, 50, 300);
    constexpr int WARM_UP = 10;
    Watchdog watchdog(static_cast<DWORD>(120000 + 1000 * (cycles + control_cycles)));
    const std::wstring control = control_dll_path();

    auto ours = [&](int i) -> std::string {
        Library lib = Library::load(path);
        if (!lib.complete()) return fmt::format("cycle {}: LoadLibraryW: error {}", i, GetLastError());
        std::string failure = contended_session(lib, sim, threads);
        if (!FreeLibrary(lib.module)) failure += fmt::format(" FreeLibrary: error {}", GetLastError());
        if (module_loaded(path)) failure += " still loaded after FreeLibrary";
        return failure.empty() ? "" : fmt::format("cycle {}: {}", i, failure);
    };
    auto yardstick = [&](int i) -> std::string {
        HMODULE module = LoadLibraryW(control.c_str());
        if (!module) return fmt::format("control cycle {}: LoadLibraryW {}: error {}", i, narrow(control), GetLastError());
        using Call = int(ZORVIK_API*)(int);
        using Socket = int(ZORVIK_API*)();
        const auto call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ZorvikControlCall")));
        const auto socket = reinterpret_cast<Socket>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ZorvikControlSocket")));
        const bool socket_made = socket && socket() == 0;
        std::atomic<int> sum{0};
        const bool ended = call && threads.run([&] { sum += call(1); }, [&] { sum += call(2); });
        FreeLibrary(module);
        return socket_made && ended && sum == 5 ? "" : fmt::format("control cycle {}: the calls failed", i);
    };

    for (int i = 0; i < WARM_UP; ++i) {
        ASSERT_EQ(ours(i), "");
        ASSERT_EQ(yardstick(i), "");
    }
    const Figures start = figures();
    for (int i = 0; i < control_cycles; ++i) ASSERT_EQ(yardstick(i), "");
    const Figures before = figures();
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(ours(i), "");
        if (i % 100 == 0) {
            ASSERT_GE(free_tls_slots(), before.tls_free - 2) << "TLS slots lost by cycle " << i;
        }
    }
    const Figures after = figures();

    const double control_heap = static_cast<double>(before.heap_bytes - start.heap_bytes) / control_cycles;
    const double heap = static_cast<double>(after.heap_bytes - before.heap_bytes) / cycles;
    std::printf("%s: %d cycles: free TLS slots %d -> %d, handles %ld -> %ld, busy heap %.0f bytes a cycle "
                "(control DLL: %.0f over %d cycles, handles %ld -> %ld, TLS %d -> %d)\n",
                label, cycles, before.tls_free, after.tls_free, before.handles, after.handles, heap, control_heap,
                control_cycles, start.handles, before.handles, start.tls_free, before.tls_free);
    EXPECT_GE(before.handles, 0) << "the handle table could not be read";
    EXPECT_GE(after.tls_free, before.tls_free - 2);
    EXPECT_LE(after.handles, before.handles + 8);
    EXPECT_LE(heap, control_heap + 1024);
}

TEST_F(HostLifecycle, ReloadCyclesWithTwoThreadsOnOneDeviceFreshThreads) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    if (const std::string stripped = env("ZORVIK_TEST_RELOAD_DLL"); !stripped.empty()) path_ = widen(stripped);
    FreshThreads threads;
    contended_reloads(path_, sim, threads, "fresh threads");
}

TEST_F(HostLifecycle, ReloadCyclesWithTwoThreadsOnOneDeviceLastingThreads) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    if (const std::string stripped = env("ZORVIK_TEST_RELOAD_DLL"); !stripped.empty()) path_ = widen(stripped);
    LastingThreads threads;
    contended_reloads(path_, sim, threads, "lasting threads");
}

// A call on a thread of its own, given `ms` to return. Its state is shared, so that a call that
// never returns leaves nothing on this stack behind it.
struct TimedCall {
    std::atomic<bool> returned{false};
    std::atomic<Status> status{0xFFFF};
    std::string last_error;
    std::atomic<long long> ms{-1};
};
DWORD WINAPI run_call(void* body) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(body));
    (*f)();
    return 0;
}
// Calls at once on threads of their own, each given `ms` to return.
std::vector<std::shared_ptr<TimedCall>> calls_within(DWORD ms, const std::vector<std::function<Status(std::string&)>>& calls) {
    std::vector<std::shared_ptr<TimedCall>> states;
    std::vector<HANDLE> threads;
    for (const auto& call : calls) {
        auto state = std::make_shared<TimedCall>();
        auto* body = new std::function<void()>([state, call] {
            const ULONGLONG start = GetTickCount64();
            state->status = call(state->last_error);
            state->ms = static_cast<long long>(GetTickCount64() - start);
            state->returned = true;
        });
        states.push_back(state);
        threads.push_back(CreateThread(nullptr, 0, &run_call, body, 0, nullptr));
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, ms);
        CloseHandle(thread);
    }
    return states;
}
std::shared_ptr<TimedCall> call_within(DWORD ms, std::function<Status(std::string&)> call) {
    return calls_within(ms, {std::move(call)}).front();
}

// A host ends a thread that was only waiting for the device (TerminateThread on a worker
// queued behind a long PassThruReadMsgs): the battery voltage and the close that come next
// each return within a few seconds, not never.
TEST_F(HostLifecycle, WaiterEndedByTheHostLeavesTheDeviceUsable) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    Watchdog watchdog(60000);
    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();
    u32 device = 0, channel = 0;
    ASSERT_EQ(lib.open(const_cast<char*>(sim.c_str()), &device), STATUS_NOERROR) << lib.last_error();
    ASSERT_EQ(lib.connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << lib.last_error();

    HANDLE reading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<Status> read_status{0xFFFF};
    Worker reader([&] {
        PASSTHRU_MSG msg{};
        u32 n = 1;
        SetEvent(reading);
        read_status = lib.read_msgs(channel, &msg, &n, 1500);
    });
    ASSERT_EQ(WaitForSingleObject(reading, 5000), WAIT_OBJECT_0);
    CloseHandle(reading);
    Sleep(200);  // the reader holds the device
    std::atomic<bool> waiter_returned{false};
    Worker waiter([&] {
        u32 millivolts = 0;
        lib.ioctl(device, READ_VBATT, nullptr, &millivolts);
        waiter_returned = true;
    });
    Sleep(300);  // queued behind the read
    ASSERT_FALSE(waiter_returned.load()) << "the second call did not wait for the reader";
    ASSERT_FALSE(waiter.ended_within(0));
    ASSERT_TRUE(waiter.terminate());
    ASSERT_TRUE(reader.ended_within(5000));
    EXPECT_EQ(read_status.load(), ERR_BUFFER_EMPTY);

    const auto vbatt = call_within(5000, [&](std::string& text) {
        u32 millivolts = 0;
        const Status s = lib.ioctl(device, READ_VBATT, nullptr, &millivolts);
        text = lib.last_error();
        return s;
    });
    ASSERT_TRUE(vbatt->returned) << "READ_VBATT did not return within 5 s after the waiter was ended";
    EXPECT_EQ(vbatt->status.load(), STATUS_NOERROR) << vbatt->last_error;
    const auto close = call_within(5000, [&](std::string& text) {
        const Status s = lib.close(device);
        text = lib.last_error();
        return s;
    });
    ASSERT_TRUE(close->returned) << "PassThruClose did not return within 5 s after the waiter was ended";
    EXPECT_EQ(close->status.load(), STATUS_NOERROR) << close->last_error;
    std::printf("after the waiter was ended: READ_VBATT returned in %lld ms, PassThruClose in %lld ms\n",
                vbatt->ms.load(), close->ms.load());
    EXPECT_TRUE(FreeLibrary(lib.module));
}

// ---- A host thread ended inside a call, a host that exits or unloads without closing ----

// Ends a thread as a host does, but only where it holds none of the process's heap locks: a
// thread ended inside an allocation leaves that heap locked for every thread, which would show
// the host's mistake, not the library's. The thread is suspended, and a probe that was started
// beforehand (making a thread allocates) must get through every heap's lock.
class HeapProbe {
public:
    HeapProbe() : go_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        thread_ = CreateThread(nullptr, 0, &HeapProbe::loop, this, 0, nullptr);
    }
    ~HeapProbe() {
        quit_ = true;
        SetEvent(go_);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
        CloseHandle(go_);
        CloseHandle(done_);
    }
    bool terminate_outside_heap_locks(HANDLE thread) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
            SetEvent(go_);
            if (WaitForSingleObject(done_, 500) == WAIT_OBJECT_0) {
                return TerminateThread(thread, 1) && WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
            }
            ResumeThread(thread);
            if (WaitForSingleObject(done_, 10000) != WAIT_OBJECT_0) return false;
            Sleep(7);
        }
        return false;
    }

private:
    static DWORD WINAPI loop(void* self_) {
        auto* self = static_cast<HeapProbe*>(self_);
        for (;;) {
            WaitForSingleObject(self->go_, INFINITE);
            if (self->quit_) return 0;
            HANDLE heaps[64];
            const DWORD n = std::min<DWORD>(GetProcessHeaps(64, heaps), 64);
            for (DWORD i = 0; i < n; ++i) {
                if (HeapLock(heaps[i])) HeapUnlock(heaps[i]);
            }
            std::free(std::malloc(64));
            SetEvent(self->done_);
        }
    }
    HANDLE go_, done_, thread_ = nullptr;
    std::atomic<bool> quit_{false};
};

// A host ends a thread that holds the device, inside a read and inside a long write. The
// calls that follow from other threads fail at once with the reason instead of waiting for
// ever, the close returns and the target can be opened again.
TEST_F(HostLifecycle, HolderEndedByTheHostInsideACall) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    Watchdog watchdog(180000);
    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();
    constexpr u32 WRITE_COUNT = 4000;
    std::vector<PASSTHRU_MSG> frames(WRITE_COUNT);
    for (PASSTHRU_MSG& m : frames) {
        m.ProtocolID = CAN;
        m.DataSize = 12;
        m.Data[2] = 0x07;
        m.Data[3] = 0xE0;
    }
    struct Case {
        const char* name;
        std::function<void(u32 channel)> call;  // holds the device for several seconds at least
    };
    const Case cases[] = {
        {"inside PassThruReadMsgs",
         [&](u32 channel) {
             PASSTHRU_MSG msg{};
             u32 n = 1;
             lib.read_msgs(channel, &msg, &n, 60000);
         }},
        {"inside a long PassThruWriteMsgs",
         [&](u32 channel) {
             u32 n = WRITE_COUNT;
             lib.write_msgs(channel, frames.data(), &n, 60000);
         }},
    };
    HeapProbe probe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u32 device = 0, channel = 0;
        ASSERT_EQ(lib.open(const_cast<char*>(sim.c_str()), &device), STATUS_NOERROR) << lib.last_error();
        ASSERT_EQ(lib.connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << lib.last_error();
        HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Worker holder([&] {
            SetEvent(inside);
            c.call(channel);
        });
        ASSERT_EQ(WaitForSingleObject(inside, 5000), WAIT_OBJECT_0);
        CloseHandle(inside);
        Sleep(300);  // well inside the call
        ASSERT_FALSE(holder.ended_within(0)) << "the call ended before the host could end its thread";
        ASSERT_TRUE(probe.terminate_outside_heap_locks(holder.handle()));

        // Three calls from three threads at once, then one more once they are done.
        auto version = [&](std::string& text) {
            char firmware[80] = {}, dll[80] = {}, api[80] = {};
            const Status s = lib.read_version(device, firmware, dll, api);
            text = lib.last_error();
            return s;
        };
        auto battery = [&](std::string& text) {
            u32 millivolts = 0;
            const Status s = lib.ioctl(device, READ_VBATT, nullptr, &millivolts);
            text = lib.last_error();
            return s;
        };
        auto read = [&](std::string& text) {
            PASSTHRU_MSG msg{};
            u32 n = 1;
            const Status s = lib.read_msgs(channel, &msg, &n, 100);
            text = lib.last_error();
            return s;
        };
        auto calls = calls_within(10000, {version, battery, read});
        calls.push_back(call_within(10000, battery));
        const char* names[] = {"PassThruReadVersion", "READ_VBATT", "PassThruReadMsgs", "READ_VBATT again"};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ASSERT_TRUE(calls[i]->returned) << names[i] << " did not return within 10 s";
            EXPECT_EQ(calls[i]->status.load(), ERR_FAILED) << names[i] << ": " << calls[i]->last_error;
            EXPECT_EQ(calls[i]->last_error, "a thread ended inside a call on this device; only PassThruClose works now")
                << names[i];
            std::printf("%s, then %s: returned in %lld ms\n", c.name, names[i], calls[i]->ms.load());
        }
        const auto close = call_within(10000, [&](std::string& text) {
            const Status s = lib.close(device);
            text = lib.last_error();
            return s;
        });
        ASSERT_TRUE(close->returned) << "PassThruClose did not return within 10 s";
        EXPECT_EQ(close->status.load(), STATUS_NOERROR) << close->last_error;
        std::printf("%s, then PassThruClose: returned in %lld ms\n", c.name, close->ms.load());
        EXPECT_EQ(lib.session(sim), "") << "the target could not be opened again";
    }
    EXPECT_TRUE(FreeLibrary(lib.module));
}

// ---- A holder's reused id, a failing call's first exception, a death inside open or close ----

// A host thread inside a PassThruReadMsgs of 60 s, ended by the host well inside the call. Its
// handle is closed here, as a host's pool closes it, so nothing of the test keeps its number
// from being given again. The number, or 0 when the thread could not be ended inside the call.
DWORD end_a_reader_inside_its_call(const Library& lib, u32 channel, HeapProbe& probe) {
    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    {
        Worker holder([&lib, channel, inside] {
            PASSTHRU_MSG msg{};
            u32 n = 1;
            SetEvent(inside);
            lib.read_msgs(channel, &msg, &n, 60000);
        });
        if (WaitForSingleObject(inside, 5000) == WAIT_OBJECT_0) {
            Sleep(300);  // well inside the call
            if (!holder.ended_within(0)) {
                id = GetThreadId(holder.handle());
                if (!probe.terminate_outside_heap_locks(holder.handle())) id = 0;
            }
        }
    }
    CloseHandle(inside);
    return id;
}

struct WantedId {
    DWORD id;
    HANDLE release;
};

DWORD WINAPI keep_if_given_the_id(void* wanted_) {
    const auto* wanted = static_cast<const WantedId*>(wanted_);
    if (GetCurrentThreadId() == wanted->id) WaitForSingleObject(wanted->release, 120000);
    return 0;
}

// Makes threads one after another, each ended and its handle closed before the next, until the
// system gives one the wanted number; that one lives until `release` is set. Null when no
// thread got the number within `tries`; `made` counts the threads made.
HANDLE thread_given_the_id(WantedId& wanted, int tries, int& made) {
    for (made = 1; made <= tries; ++made) {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, &keep_if_given_the_id, &wanted, 0, &id);
        if (thread == nullptr) return nullptr;
        if (id == wanted.id) return thread;
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    return nullptr;
}

// A host ends a thread inside a read, then its thread pool makes threads until one gets the
// ended thread's number and keeps that one alive. The device's calls and its close from other
// threads still return: the dead holder is not taken for the live thread with its number.
TEST_F(HostLifecycle, HolderEndedAndItsIdGivenToALiveThread) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    Watchdog watchdog(300000);
    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();
    u32 device = 0, channel = 0;
    ASSERT_EQ(lib.open(const_cast<char*>(sim.c_str()), &device), STATUS_NOERROR) << lib.last_error();
    ASSERT_EQ(lib.connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << lib.last_error();
    HeapProbe probe;
    const DWORD holder = end_a_reader_inside_its_call(lib, channel, probe);
    ASSERT_NE(holder, 0u) << "the reader could not be ended inside its call";

    // Wine gives a number out again after a few hundred threads; the 32-bit Wine in qemu-i386
    // makes no more threads at all after some thousands.
    constexpr int TRIES = 1000;
    WantedId wanted{holder, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    int made = 0;
    const HANDLE heir = thread_given_the_id(wanted, TRIES, made);
    std::printf("the ended holder's number %lu: %s %d threads\n", static_cast<unsigned long>(holder),
                heir ? "given to a live thread, the last of" : "not given again within", heir ? made : TRIES);

    auto calls = calls_within(10000, {[&](std::string& text) {
                                          char firmware[80] = {}, dll[80] = {}, api[80] = {};
                                          const Status s = lib.read_version(device, firmware, dll, api);
                                          text = lib.last_error();
                                          return s;
                                      },
                                      [&](std::string& text) {
                                          Sleep(50);  // behind the version
                                          const Status s = lib.close(device);
                                          text = lib.last_error();
                                          return s;
                                      }});
    const bool returned = calls[0]->returned && calls[1]->returned;
    // A call that did not return is let go before anything else, so that it leaves the library.
    SetEvent(wanted.release);
    if (heir) {
        WaitForSingleObject(heir, 10000);
        CloseHandle(heir);
    }
    for (int i = 0; i < 1000 && !(calls[0]->returned && calls[1]->returned); ++i) Sleep(10);
    CloseHandle(wanted.release);
    EXPECT_TRUE(returned) << "a call did not return within 10 s while a live thread had the holder's number";
    ASSERT_TRUE(calls[0]->returned && calls[1]->returned) << "a call did not return once that thread ended";
    EXPECT_EQ(calls[0]->status.load(), ERR_FAILED) << calls[0]->last_error;
    EXPECT_EQ(calls[0]->last_error, "a thread ended inside a call on this device; only PassThruClose works now");
    EXPECT_EQ(calls[1]->status.load(), STATUS_NOERROR) << calls[1]->last_error;
    std::printf("after the holder was ended: PassThruReadVersion returned in %lld ms, PassThruClose in %lld ms\n",
                calls[0]->ms.load(), calls[1]->ms.load());
    EXPECT_TRUE(FreeLibrary(lib.module));
}

// A host that loads the library per session and ends a stuck worker in each: every later call
// on that device fails inside the library. Loads with such failing calls leave no more TLS
// slots, handles and heap behind than the same loads without them.
TEST_F(HostLifecycle, AbandonedDeviceCyclesWithFailingCallsLeaveNothingBehind) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    // The 32-bit Wine in qemu-i386 makes no more threads and loads no more DLLs once some fifteen
    // threads were ended in one process: fewer there, which its per-load figures (a slot, some
    // 20 KB) still show, and a process of its own (tests/windows/CMakeLists.txt).
    constexpr bool QEMU = sizeof(void*) == 4;
    constexpr int CYCLES = QEMU ? 4 : 8;
    constexpr int THREADS = QEMU ? 2 : 4;
    constexpr int CALLS = 25;
    Watchdog watchdog(600000);
    HeapProbe probe;

    auto cycle = [&](int i, bool failing_calls) -> std::string {
        Library lib = Library::load(path_);
        if (!lib.complete()) return fmt::format("cycle {}: LoadLibraryW: error {}", i, GetLastError());
        std::string failure;
        u32 device = 0, channel = 0;
        if (lib.open(const_cast<char*>(sim.c_str()), &device) != STATUS_NOERROR) {
            failure = "open: " + lib.last_error();
        } else if (lib.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
            failure = "connect: " + lib.last_error();
        } else if (end_a_reader_inside_its_call(lib, channel, probe) == 0) {
            failure = "the reader could not be ended inside its call";
        }
        if (failure.empty() && failing_calls) {
            std::vector<std::string> texts(THREADS);
            std::vector<std::unique_ptr<Worker>> workers;
            for (int t = 0; t < THREADS; ++t) {
                workers.push_back(std::make_unique<Worker>([&, t] {
                    for (int c = 0; c < CALLS && texts[t].empty(); ++c) {
                        char firmware[80] = {}, dll[80] = {}, api[80] = {};
                        const Status s = lib.read_version(device, firmware, dll, api);
                        const std::string text = lib.last_error();
                        if (s != ERR_FAILED || text != "a thread ended inside a call on this device; only PassThruClose works now") {
                            texts[t] = fmt::format("call {}: {} \"{}\"", c, s, text);
                        }
                    }
                }));
            }
            for (int t = 0; t < THREADS; ++t) {
                if (!workers[t]->ended_within(20000)) {
                    return fmt::format("cycle {}: the calls did not end (thread {}: {}, error {})", i, t,
                                       static_cast<void*>(workers[t]->handle()), GetLastError());
                }
                failure += texts[t];
            }
        }
        if (device != 0 && lib.close(device) != STATUS_NOERROR) failure += " close: " + lib.last_error();
        if (!FreeLibrary(lib.module)) failure += fmt::format(" FreeLibrary: error {}", GetLastError());
        if (module_loaded(path_)) failure += " still loaded after FreeLibrary";
        return failure.empty() ? "" : fmt::format("cycle {} ({} calls): {}", i, failing_calls ? "with" : "without", failure);
    };

    ASSERT_EQ(cycle(0, true), "");
    ASSERT_EQ(cycle(0, false), "");
    const Figures start = figures();
    for (int i = 0; i < CYCLES; ++i) ASSERT_EQ(cycle(i, false), "");
    const Figures quiet = figures();
    for (int i = 0; i < CYCLES; ++i) ASSERT_EQ(cycle(i, true), "");
    const Figures failing = figures();

    const double quiet_heap = static_cast<double>(quiet.heap_bytes - start.heap_bytes) / CYCLES;
    const double failing_heap = static_cast<double>(failing.heap_bytes - quiet.heap_bytes) / CYCLES;
    const double quiet_handles = static_cast<double>(quiet.handles - start.handles) / CYCLES;
    const double failing_handles = static_cast<double>(failing.handles - quiet.handles) / CYCLES;
    const double quiet_tls = static_cast<double>(quiet.tls_free - start.tls_free) / CYCLES;
    const double failing_tls = static_cast<double>(failing.tls_free - quiet.tls_free) / CYCLES;
    std::printf("abandoned device, %d cycles each, a load: free TLS slots %+.2f with failing calls (%+.2f without), "
                "handles %+.2f (%+.2f), busy heap %+.0f bytes (%+.0f)\n",
                CYCLES, failing_tls, quiet_tls, failing_handles, quiet_handles, failing_heap, quiet_heap);
    EXPECT_GE(start.handles, 0) << "the handle table could not be read";
    // One slot, one handle or one block lost per load stands out over the cycles.
    EXPECT_GE(failing.tls_free - quiet.tls_free, quiet.tls_free - start.tls_free - 1);
    EXPECT_LE(failing.handles - quiet.handles, quiet.handles - start.handles + 3);
    EXPECT_LE(failing_heap, quiet_heap + 512);
}

// Stands in for the interface on 127.0.0.1: accepts every connection and reads what comes.
// Answering, it answers pings and channel connects but never a disconnect, so that a close
// waits for its disconnects' time-out; silent, it never sends a byte, so that an open waits for
// its ping's.
class FakePeer {
public:
    explicit FakePeer(bool answering) : answering_(answering) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof addr;
        if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = CreateThread(nullptr, 0, &FakePeer::serve, this, 0, nullptr);
    }
    ~FakePeer() {
        stop_ = true;
        if (thread_) {
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
        }
        for (Link& link : links_) closesocket(link.socket);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
    }
    bool listening() const { return thread_ != nullptr; }
    std::string target() const { return fmt::format("127.0.0.1:{}", port_); }
    // Requests left without an answer so far.
    int unanswered() const { return unanswered_.load(); }
    // True once more than `seen` requests were left without an answer, within ms: the library
    // is then waiting for the answer.
    bool left_unanswered(int seen, DWORD ms) const {
        for (DWORD waited = 0; unanswered_.load() <= seen; waited += 10) {
            if (waited >= ms) return false;
            Sleep(10);
        }
        return true;
    }
    // True once the library has closed its end of the n-th connection (0 the first), within ms.
    bool closed_by_the_library(std::size_t n, DWORD ms) {
        for (DWORD waited = 0;; waited += 10) {
            {
                std::lock_guard lock(mutex_);
                if (n < links_.size() && links_[n].ended) return true;
            }
            if (waited >= ms) return false;
            Sleep(10);
        }
    }

private:
    struct Link {
        SOCKET socket;
        FrameDecoder decoder;
        bool ended = false;
    };
    static DWORD WINAPI serve(void* self) {
        static_cast<FakePeer*>(self)->serve();
        return 0;
    }
    void serve() {
        while (!stop_) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listener_, &readable);
            {
                std::lock_guard lock(mutex_);
                for (const Link& link : links_) {
                    if (!link.ended) FD_SET(link.socket, &readable);
                }
            }
            timeval wait{0, 20000};
            if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
            std::lock_guard lock(mutex_);
            if (FD_ISSET(listener_, &readable)) {
                const SOCKET accepted = accept(listener_, nullptr, nullptr);
                if (accepted != INVALID_SOCKET) links_.push_back(Link{accepted, {}});
            }
            for (Link& link : links_) {
                if (link.ended || !FD_ISSET(link.socket, &readable)) continue;
                char bytes[4096];
                const int n = recv(link.socket, bytes, sizeof bytes, 0);
                if (n <= 0) {
                    link.ended = true;
                    continue;
                }
                for (const Frame& f : link.decoder.push_all(
                         std::span(reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(n)))) {
                    answer(link, f);
                }
            }
        }
    }
    void answer(Link& link, const Frame& request) {
        constexpr std::uint8_t PING = 0x00, CONNECT = 0x10;
        if (request.frame_type != FrameType::Request) return;
        std::vector<std::uint8_t> payload{0, 0, 0, 0};  // status 0
        if (answering_ && request.command == CONNECT) {
            payload.push_back(1);  // the device channel
        } else if (!answering_ || request.command != PING) {
            ++unanswered_;
            return;
        }
        const auto frame = encode_frame(FrameType::Response, request.seq, request.channel, request.command, payload);
        if (frame) send(link.socket, reinterpret_cast<const char*>(frame->data()), static_cast<int>(frame->size()), 0);
    }

    const bool answering_;
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    HANDLE thread_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> unanswered_{0};
    std::mutex mutex_;
    std::vector<Link> links_;
};

// A host ends a thread inside PassThruOpen (a peer that never answers its ping) or inside
// PassThruClose (an interface that stops answering): the next open of the same target and
// FreeLibrary close that call's link, and no handle or socket stays behind beyond what the same
// run leaves when the call returns by itself.
TEST_F(HostLifecycle, ThreadEndedInsideOpenOrCloseLeavesNoLinkBehind) {
    Watchdog watchdog(300000);
    WSADATA winsock;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &winsock), 0);
    HeapProbe probe;
    struct Case {
        const char* name;
        bool inside_open;
    };
    for (const Case& c : {Case{"inside PassThruOpen", true}, Case{"inside PassThruClose", false}}) {
        SCOPED_TRACE(c.name);
        // Handles but events left by the run: the call returning by itself, then ended. Wine's
        // Winsock keeps an event for each thread that waited on a socket and closes it when the
        // thread detaches, which a thread the host ended never does: that one is not ours.
        long left[2] = {0, 0};
        for (const bool ended : {false, true}) {
            FakePeer peer(!c.inside_open);
            ASSERT_TRUE(peer.listening());
            const std::string target = peer.target();
            const long before = process_handles(false);
            Library lib = Library::load(path_);
            ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();
            u32 device = 0, channel = 0;
            if (!c.inside_open) {
                ASSERT_EQ(lib.open(const_cast<char*>(target.c_str()), &device), STATUS_NOERROR) << lib.last_error();
                ASSERT_EQ(lib.connect(device, CAN, 0, 500000, &channel), STATUS_NOERROR) << lib.last_error();
            }
            const int unanswered = peer.unanswered();
            HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            {
                Worker caller([&] {
                    SetEvent(inside);
                    u32 opened = 0;
                    if (c.inside_open) {
                        lib.open(const_cast<char*>(target.c_str()), &opened);
                    } else {
                        lib.close(device);
                    }
                });
                ASSERT_EQ(WaitForSingleObject(inside, 5000), WAIT_OBJECT_0);
                if (ended) {
                    // Ended only once it waits for the interface's answer: a loaded machine may
                    // take longer than any fixed delay to get there.
                    ASSERT_TRUE(peer.left_unanswered(unanswered, 20000)) << "the call sent nothing to wait for";
                    Sleep(50);
                    ASSERT_FALSE(caller.ended_within(0)) << "the call returned before the host could end it";
                    ASSERT_TRUE(probe.terminate_outside_heap_locks(caller.handle()));
                } else {
                    ASSERT_TRUE(caller.ended_within(10000)) << "the call did not return by itself";
                }
            }
            CloseHandle(inside);
            // The host tries again: the first link is closed by now.
            u32 again = 0;
            const Status s = lib.open(const_cast<char*>(target.c_str()), &again);
            EXPECT_EQ(s, c.inside_open ? ERR_DEVICE_NOT_CONNECTED : STATUS_NOERROR) << lib.last_error();
            if (s == STATUS_NOERROR) {
                EXPECT_EQ(lib.close(again), STATUS_NOERROR);
            }
            EXPECT_TRUE(peer.closed_by_the_library(0, 5000)) << "the first link is open after the next open";
            EXPECT_TRUE(FreeLibrary(lib.module));
            EXPECT_TRUE(peer.closed_by_the_library(0, 5000)) << "the first link is open after FreeLibrary";
            EXPECT_TRUE(peer.closed_by_the_library(1, 5000)) << "the second link is open after FreeLibrary";
            left[ended] = process_handles(false) - before;
            EXPECT_GE(before, 0) << "the handle table could not be read";
        }
        std::printf("%s: handles other than events left after FreeLibrary %ld when the host ended the call, %ld when "
                    "it returned\n",
                    c.name, left[1], left[0]);
        EXPECT_LE(left[1], left[0]);
    }
    WSACleanup();
}

// The host program this test starts again as a child: a host DLL opens the device and keeps a
// thread inside PassThruReadMsgs, the program calls ExitProcess, and the host DLL's detach
// closes the device after Windows has ended that thread.
TEST_F(HostLifecycle, ExitingChild) {
    if (env("ZORVIK_TEST_EXITING_CHILD") != "1") GTEST_SKIP() << "the child of ProcessExitWhileAThreadReadsKeepsTheExitCode";
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    const std::wstring host_dll = beside_program(L"zorvik_exit_host.dll");
    HMODULE host = LoadLibraryW(host_dll.c_str());
    ASSERT_TRUE(host) << "LoadLibraryW " << narrow(host_dll) << ": error " << GetLastError();
    using Start = int(ZORVIK_API*)(const wchar_t*, const char*);
    const auto start = reinterpret_cast<Start>(reinterpret_cast<void (*)()>(GetProcAddress(host, "ZorvikHostStart")));
    ASSERT_TRUE(start);
    const int step = start(path_.c_str(), sim.c_str());
    ASSERT_EQ(step, 0) << "the host DLL failed at step " << step;
    std::fflush(stdout);
    ExitProcess(57);
}

TEST_F(HostLifecycle, ProcessExitWhileAThreadReadsKeepsTheExitCode) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    if (env("ZORVIK_TEST_EXITING_CHILD") == "1") GTEST_SKIP() << "the child runs ExitingChild only";
    Watchdog watchdog(120000);
    std::wstring command = L"\"" + program_path() + L"\" --gtest_brief=1 --gtest_filter=HostLifecycle.ExitingChild";
    SetEnvironmentVariableW(L"ZORVIK_TEST_EXITING_CHILD", L"1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL made = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableW(L"ZORVIK_TEST_EXITING_CHILD", nullptr);
    ASSERT_TRUE(made) << "CreateProcessW: error " << GetLastError();
    const ULONGLONG started = GetTickCount64();
    const bool ended = WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(child.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(ended) << "the exiting process had not ended after 60 s";
    EXPECT_EQ(code, 57u);
    std::printf("the exiting process ended in %llu ms with exit code %lu\n", GetTickCount64() - started,
                static_cast<unsigned long>(code));
}

// A host that frees the library without closing its devices, over TCP and over a COM port, many
// times: no handle and no heap stays behind beyond what the control DLL leaves, and the port can
// be opened again.
TEST_F(HostLifecycle, ReloadsWithoutCloseLeaveNothingOpen) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    const std::string com = env("ZORVIK_TEST_SIM_COM_PORT");
    if (sim.empty() || com.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP or ZORVIK_TEST_SIM_COM_PORT is not set";
    if (const std::string stripped = env("ZORVIK_TEST_RELOAD_DLL"); !stripped.empty()) path_ = widen(stripped);
    constexpr int WARM_UP = 3;
    constexpr int CYCLES = 40;
    Watchdog watchdog(600000);
    const std::wstring control = control_dll_path();

    auto ours = [&](int i) -> std::string {
        Library lib = Library::load(path_);
        if (!lib.complete()) return fmt::format("cycle {}: LoadLibraryW: error {}", i, GetLastError());
        std::string failure;
        for (const std::string& target : {sim, com}) {
            u32 device = 0, channel = 0;
            if (lib.open(const_cast<char*>(target.c_str()), &device) != STATUS_NOERROR) {
                failure += fmt::format(" open {}: {}", target, lib.last_error());
            } else if (lib.connect(device, CAN, 0, 500000, &channel) != STATUS_NOERROR) {
                failure += fmt::format(" connect {}: {}", target, lib.last_error());
            }
        }
        if (!FreeLibrary(lib.module)) failure += fmt::format(" FreeLibrary: error {}", GetLastError());
        if (module_loaded(path_)) failure += " still loaded after FreeLibrary";
        return failure.empty() ? "" : fmt::format("cycle {}:{}", i, failure);
    };
    auto yardstick = [&](int i) -> std::string {
        HMODULE module = LoadLibraryW(control.c_str());
        if (!module) return fmt::format("control cycle {}: LoadLibraryW: error {}", i, GetLastError());
        using Socket = int(ZORVIK_API*)();
        const auto socket = reinterpret_cast<Socket>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ZorvikControlSocket")));
        const bool made = socket && socket() == 0;
        FreeLibrary(module);
        return made ? "" : fmt::format("control cycle {}: no socket", i);
    };

    for (int i = 0; i < WARM_UP; ++i) {
        ASSERT_EQ(ours(i), "");
        ASSERT_EQ(yardstick(i), "");
    }
    const Figures start = figures();
    for (int i = 0; i < CYCLES; ++i) ASSERT_EQ(yardstick(i), "");
    const Figures before = figures();
    for (int i = 0; i < CYCLES; ++i) ASSERT_EQ(ours(i), "");
    const Figures after = figures();

    const double control_heap = static_cast<double>(before.heap_bytes - start.heap_bytes) / CYCLES;
    const double heap = static_cast<double>(after.heap_bytes - before.heap_bytes) / CYCLES;
    const double handles = static_cast<double>(after.handles - before.handles) / CYCLES;
    std::printf("%d cycles without PassThruClose: handles %ld -> %ld (%.2f a cycle), busy heap %.0f bytes a cycle "
                "(control DLL: %.0f, handles %ld -> %ld)\n",
                CYCLES, before.handles, after.handles, handles, heap, control_heap, start.handles, before.handles);
    EXPECT_GE(before.handles, 0) << "the handle table could not be read";
    EXPECT_LE(after.handles, before.handles + 4);
    EXPECT_LE(heap, control_heap + 256);

    // Both links open again, and a whole session runs on each.
    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete());
    EXPECT_EQ(lib.session(sim), "");
    EXPECT_EQ(lib.session(com), "");
    EXPECT_TRUE(FreeLibrary(lib.module));
}

// The version record of the DLL file is the version PassThruReadVersion reports, so that
// Windows Installer, hosts and Explorer see the library's own.
TEST_F(HostLifecycle, VersionRecordIsTheReportedVersion) {
    const std::string sim = env("ZORVIK_TEST_SIM_TCP");
    if (sim.empty()) GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    Watchdog watchdog(60000);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version record: error " << GetLastError();
    std::vector<unsigned char> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, record.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    ASSERT_GE(fixed_size, sizeof *fixed);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    const std::string file_version = fmt::format("{}.{}.{}", HIWORD(fixed->dwFileVersionMS),
                                                 LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS));
    wchar_t* text = nullptr;
    UINT text_size = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &text_size));
    const std::string product_version = narrow(std::wstring_view(text, wcsnlen(text, text_size)));

    Library lib = Library::load(path_);
    ASSERT_TRUE(lib.complete()) << "LoadLibraryW: error " << GetLastError();
    u32 device = 0;
    ASSERT_EQ(lib.open(const_cast<char*>(sim.c_str()), &device), STATUS_NOERROR) << lib.last_error();
    char firmware[80] = {}, dll[80] = {}, api[80] = {};
    EXPECT_EQ(lib.read_version(device, firmware, dll, api), STATUS_NOERROR) << lib.last_error();
    EXPECT_EQ(lib.close(device), STATUS_NOERROR);
    FreeLibrary(lib.module);
    EXPECT_EQ(file_version, std::string(dll));
    EXPECT_EQ(product_version, std::string(dll));
}

}  // namespace
}  // namespace zorvik
