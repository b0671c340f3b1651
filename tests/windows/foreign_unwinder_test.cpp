// The 32-bit library in a host built with MinGW's shared runtime: libgcc_s_dw2-1.dll is loaded
// before the library, as such hosts ship it. Its unwinder must not take the library's unwind
// tables (then a throw inside the library would find no handler and end the host). The throw
// comes from a real path: the host is out of address space and passes a long name, which the
// library copies; the copy fails inside the call, which must return ERR_FAILED with "internal
// error" and leave the library working. The win32 tests run it under a 32-bit Wine, with
// the runtime's DLLs beside the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "j2534_api.hpp"

namespace zorvik {
namespace {

using test::J2534Api;
using u32 = std::uint32_t;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string refusal(const std::string& target) {
    return fmt::format("{} is not a COM port, an IP address[:port] or wifi", target);
}

// Reserves every free range of 64 KiB or more: the heap can then hand out only what it already
// holds, and no large block at all. Some KiB of the heap are freed once that is done, for the
// small blocks that a throw needs (the exception, the thread's runtime state).
class AddressSpaceHog {
public:
    AddressSpaceHog() {
        std::vector<void*> spare;
        for (int i = 0; i < 64; ++i) spare.push_back(std::malloc(4096));
        for (SIZE_T size = SIZE_T(1) << 30; size >= 0x10000; size /= 2) {
            while (ranges_.size() < ranges_.capacity()) {
                void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
                if (p == nullptr) break;
                ranges_.push_back(p);
            }
        }
        for (void* p : spare) std::free(p);
    }
    ~AddressSpaceHog() {
        for (void* p : ranges_) VirtualFree(p, 0, MEM_RELEASE);
    }
    AddressSpaceHog(const AddressSpaceHog&) = delete;
    AddressSpaceHog& operator=(const AddressSpaceHog&) = delete;

private:
    // Reserved once, before any range is taken: the list must not grow while nothing is left.
    std::vector<void*> ranges_ = [] {
        std::vector<void*> v;
        v.reserve(1 << 16);
        return v;
    }();
};

// One call with a name of 16 MiB while the address space is taken.
Status call_with_long_name(const J2534Api& api, const char* name) {
    u32 device = 0xDEADBEEF;
    return api.PassThruOpen(const_cast<char*>(name), &device);
}

// The same call on a thread of its own; it reads its text once the space is back.
struct OtherThread {
    OtherThread(const J2534Api* api_, const char* name_) : api(api_), name(name_) {}
    OtherThread(const OtherThread&) = delete;
    OtherThread& operator=(const OtherThread&) = delete;

    const J2534Api* api;
    const char* name;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE space_back = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Status status = STATUS_NOERROR;
    std::string text;

    static DWORD WINAPI run(void* self_) {
        auto* self = static_cast<OtherThread*>(self_);
        WaitForSingleObject(self->go, INFINITE);
        self->status = call_with_long_name(*self->api, self->name);
        SetEvent(self->called);
        WaitForSingleObject(self->space_back, INFINITE);
        self->text = self->api->last_error();
        return 0;
    }
    ~OtherThread() {
        CloseHandle(go);
        CloseHandle(space_back);
        CloseHandle(called);
    }
};

TEST(ForeignUnwinder, ExceptionInsideTheLibraryIsCaughtThereWithLibgccLoadedFirst) {
    const std::string dll = env("ZORVIK_TEST_DLL");
    if (dll.empty()) GTEST_SKIP() << "ZORVIK_TEST_DLL is not set";
    // The runtime's unwinder, loaded before the library, with the registration entry that the
    // library's start-up code would look for.
    HMODULE libgcc = LoadLibraryW(L"libgcc_s_dw2-1.dll");
    ASSERT_NE(libgcc, nullptr) << "libgcc_s_dw2-1.dll beside the program: error " << GetLastError();
    ASSERT_NE(GetProcAddress(libgcc, "__register_frame_info"), nullptr);
    const J2534Api* api = test::load_j2534(dll);
    ASSERT_NE(api, nullptr);
    u32 device = 0;
    ASSERT_EQ(api->PassThruOpen(const_cast<char*>("before!"), &device), ERR_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(api->last_error(), refusal("before!"));

    constexpr SIZE_T NAME_BYTES = SIZE_T(16) << 20;
    auto* name = static_cast<char*>(VirtualAlloc(nullptr, NAME_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(name, nullptr);
    std::fill(name, name + NAME_BYTES - 1, 'x');
    name[NAME_BYTES - 1] = '\0';

    // A second thread makes the call in the same state; its first throw sets up the runtime's
    // per-thread state inside the call. It starts before the space is taken (its stack).
    OtherThread other(api, name);
    HANDLE thread = CreateThread(nullptr, 0, &OtherThread::run, &other, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    Status on_this_thread = STATUS_NOERROR;
    DWORD other_called = WAIT_FAILED;
    {
        // Nothing in here allocates but the library; the results are checked once the space is back.
        AddressSpaceHog hog;
        on_this_thread = call_with_long_name(*api, name);
        SetEvent(other.go);
        other_called = WaitForSingleObject(other.called, 60000);
    }
    SetEvent(other.space_back);
    VirtualFree(name, 0, MEM_RELEASE);
    EXPECT_EQ(on_this_thread, ERR_FAILED);
    EXPECT_EQ(api->last_error(), "internal error");
    ASSERT_EQ(other_called, WAIT_OBJECT_0) << "the other thread's call did not return";
    ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(other.status, ERR_FAILED);
    EXPECT_EQ(other.text, "internal error");

    // The host lives on and so does the library: a refusal is worded again, and the long name
    // is refused as any other once there is room for it.
    EXPECT_EQ(api->PassThruOpen(const_cast<char*>("after!"), &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api->last_error(), refusal("after!"));
    std::string long_name(4096, 'y');
    EXPECT_EQ(api->PassThruOpen(long_name.data(), &device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api->last_error(), refusal(long_name).substr(0, 79));
}

}  // namespace
}  // namespace zorvik
