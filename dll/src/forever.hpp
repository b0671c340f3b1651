#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "sync.hpp"

namespace zorvik {

// A process-wide object, built by the first call of `get` in storage inside the library's own
// image and never destroyed. Declare it `constinit static`: then no compiler guard is needed
// (the runtime's guard allocates a TLS index of the threads library that no unload gives
// back), the destructor is trivial so nothing is registered for exit (which would run inside
// FreeLibrary), and nothing is left on the heap when the host unloads the library.
template <typename T>
class Forever {
public:
    constexpr Forever() = default;
    Forever(const Forever&) = delete;
    Forever& operator=(const Forever&) = delete;

    // The object, built from make()'s result the first time; callers racing the first build
    // wait for it. If make throws, the next call tries again.
    template <typename Make>
    T& get(Make&& make) {
        if (state_.load(std::memory_order_acquire) != READY) build(std::forward<Make>(make));
        return *std::launder(reinterpret_cast<T*>(bytes_));
    }

    // The object if it has been built, else null; builds nothing.
    T* peek() noexcept {
        if (state_.load(std::memory_order_acquire) != READY) return nullptr;
        return std::launder(reinterpret_cast<T*>(bytes_));
    }

private:
    static constexpr int EMPTY = 0, BUILDING = 1, READY = 2;

    template <typename Make>
    void build(Make&& make) {
        for (;;) {
            int expected = EMPTY;
            if (state_.compare_exchange_strong(expected, BUILDING, std::memory_order_acquire)) {
                try {
                    ::new (static_cast<void*>(bytes_)) T(make());
                } catch (...) {
                    state_.store(EMPTY, std::memory_order_release);
                    throw;
                }
                state_.store(READY, std::memory_order_release);
                return;
            }
            if (expected == READY) return;
            yield_thread();
        }
    }

    std::atomic<int> state_{EMPTY};
    alignas(T) unsigned char bytes_[sizeof(T)]{};
};

}  // namespace zorvik
