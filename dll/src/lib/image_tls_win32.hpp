#pragma once

// Per-thread data in the image's own TLS block, which the loader gives each thread (also the
// threads that ran before the library was loaded) and takes back when the library is unloaded.
// The compiler's thread_local goes through the threads library instead, whose TLS index and
// per-thread blocks no unload gives back.
#include <windows.h>

extern "C" const IMAGE_TLS_DIRECTORY _tls_used;  // the C runtime's TLS directory
extern "C" ULONG _tls_index;

// Places a variable between the runtime's .tls and .tls$ZZZ parts: its value is the template
// every thread's copy starts from.
#define ZORVIK_IMAGE_TLS __attribute__((section(".tls$ZORVIK")))

namespace zorvik {

// The calling thread's copy of a ZORVIK_IMAGE_TLS variable.
template <typename T>
T* this_thread_copy(T& template_variable) noexcept {
    char* const* blocks;  // the thread's TEB.ThreadLocalStoragePointer
#if defined(_WIN64)
    asm("movq %%gs:0x58, %0" : "=r"(blocks));
#else
    asm("movl %%fs:0x2C, %0" : "=r"(blocks));
#endif
    const auto offset = reinterpret_cast<ULONG_PTR>(&template_variable) - _tls_used.StartAddressOfRawData;
    return reinterpret_cast<T*>(blocks[_tls_index] + offset);
}

}  // namespace zorvik
