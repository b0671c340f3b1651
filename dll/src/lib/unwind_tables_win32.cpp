// 64-bit Windows unwinds through the image's own .pdata: nothing to do. The 32-bit build uses
// DWARF tables (.eh_frame) and the static libgcc unwinder, which only searches tables that
// were registered with it. The toolchain's start-up code would register them while the
// library loads, and with the host's libgcc_s_dw2-1.dll instead when one is loaded (MinGW
// programs ship it): our own unwinder would then find nothing and every exception would end
// in std::terminate. The link replaces that start-up registration by nothing
// (--wrap=__gcc_register_frame), and the first call registers the tables here.

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "forever.hpp"
#include "unwind_tables.hpp"

#if !defined(_WIN64)

#include <atomic>

extern "C" {
// The static libgcc's registry of unwind tables.
void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);
// The unwinder's look-up of the table entry that covers an address.
struct ZorvikEhBases {
    void* tbase;
    void* dbase;
    void* func;
};
const void* _Unwind_Find_FDE(void* pc, ZorvikEhBases* bases);

// Stands in for the start-up code's registration (see above).
void __wrap___gcc_register_frame(void) {}

// The registry guards its lock with pthread_once, and the threads library's pthread_once takes a
// TLS index of its own on first use in each load, and some heap, which no unload gives back: one
// slot lost per load and unload until the host aborts. The link sends every pthread_once of the
// library here instead (--wrap=pthread_once): the system's one-time initialisation, which keeps
// nothing outside the caller's flag. The flag is the threads library's pthread_once_t, a long
// that starts at zero, as an INIT_ONCE does, and of its size on 32-bit Windows.
static BOOL CALLBACK run_once(PINIT_ONCE, PVOID init, PVOID*) {
    (*static_cast<void (**)(void)>(init))();
    return TRUE;
}

int __wrap_pthread_once(long* flag, void (*init)(void)) {
    static_assert(sizeof(long) == sizeof(INIT_ONCE));
    InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(flag), run_once, &init, nullptr);
    return 0;
}

// The registry's own lock. As a threads-library mutex its record is allocated at the first lock
// and never freed: one block lost per load in which a call ran. The build links a copy of the
// registry's object whose mutex calls come here instead (dll/src/lib/CMakeLists.txt), and the
// mutex's word, a pointer-sized integer zeroed in the image, is an SRW lock, which needs
// nothing outside that word. The registry only ever locks and unlocks it, never recursively.
static_assert(sizeof(intptr_t) == sizeof(SRWLOCK));

// That lock, once used, for the unload to find it.
constinit static std::atomic<PSRWLOCK> FRAME_REGISTRY_LOCK{nullptr};

int zorvik_frame_registry_lock_init(intptr_t* word, const void*) {
    *word = 0;
    return 0;
}

int zorvik_frame_registry_lock(intptr_t* word) {
    FRAME_REGISTRY_LOCK.store(reinterpret_cast<PSRWLOCK>(word), std::memory_order_relaxed);
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(word));
    return 0;
}

int zorvik_frame_registry_unlock(intptr_t* word) {
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(word));
    return 0;
}
}

namespace zorvik {
namespace {

// An address inside this library, to find its image.
const char MODULE_ANCHOR = 0;

// The unwinder's bookkeeping for one table (a few words; more room than it needs), kept in
// the image so that nothing is left behind when the library is unloaded.
alignas(16) void* FRAME_OBJECT[16];

// The start of the image's .eh_frame section, from its own section table; null if absent.
const void* own_eh_frame() {
    HMODULE module = nullptr;
    constexpr DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&MODULE_ANCHOR), &module)) return nullptr;
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // The 8-byte name field holds ".eh_fram" when the linker keeps no long names.
        if (std::memcmp(section->Name, ".eh_fram", 8) == 0) return base + section->VirtualAddress;
    }
    return nullptr;
}

struct Tables {
    const void* registered = nullptr;  // the start of the tables we registered
    bool known = false;                // the unwinder can unwind through this code
};

Tables register_own_tables() {
    if (const void* begin = own_eh_frame()) {
        __register_frame_info(begin, FRAME_OBJECT);
        return {begin, true};
    }
    // Not found in the image's sections: a program that links this code in (the test programs)
    // keeps its start-up registration, so the unwinder may know the code already. Only if it
    // does not would an exception end the process.
    ZorvikEhBases bases{};
    return {nullptr, _Unwind_Find_FDE(reinterpret_cast<void*>(&register_own_tables), &bases) != nullptr};
}

constinit Forever<Tables> REGISTERED;

}  // namespace

bool ensure_own_unwind_tables() noexcept { return REGISTERED.get([] { return register_own_tables(); }).known; }

void release_unwind_tables() noexcept {
    const Tables* tables = REGISTERED.peek();
    if (tables == nullptr || tables->registered == nullptr) return;
    // Under the loader lock nothing waits: a registry lock that is not free at once (a thread
    // still unwinding inside the library while the host frees it) leaves the tables as they are.
    const PSRWLOCK lock = FRAME_REGISTRY_LOCK.load(std::memory_order_relaxed);
    if (lock == nullptr || !TryAcquireSRWLockExclusive(lock)) return;
    ReleaseSRWLockExclusive(lock);
    (void)__deregister_frame_info(tables->registered);
}

}  // namespace zorvik

#else

namespace zorvik {

bool ensure_own_unwind_tables() noexcept { return true; }
void release_unwind_tables() noexcept {}

}  // namespace zorvik

#endif
