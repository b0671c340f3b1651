// Replaces the program's operator new so that a test can make the n-th allocation of the
// calling thread fail. Include it in exactly one file of a test program: the replacement holds
// for the whole program.
#pragma once

#include <cstdlib>
#include <new>

// GCC takes the malloc/free pair below for a mismatch with the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace test {

inline thread_local long FAIL_AFTER = -1;  // allocations still allowed; -1: never fail
inline thread_local bool FAILED = false;   // set when an allocation was made to fail

inline void* allocate(std::size_t size) noexcept {
    if (FAIL_AFTER >= 0 && FAIL_AFTER-- == 0) {
        FAILED = true;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace test

// Every unaligned form, so that no block is made by one allocator and freed by another.
void* operator new(std::size_t size) {
    if (void* p = test::allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return test::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return test::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
