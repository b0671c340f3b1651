#include <chrono>
#include <thread>

#include "sync.hpp"

namespace zorvik {

void Mutex::lock() noexcept { mutex_.lock(); }
void Mutex::unlock() noexcept { mutex_.unlock(); }

void CondVar::wait_for(Mutex& held, std::uint32_t ms) noexcept {
    std::unique_lock<std::mutex> lock(held.mutex_, std::adopt_lock);
    cv_.wait_for(lock, std::chrono::milliseconds(ms));
    lock.release();  // still held: it stays the caller's
}

void CondVar::notify_all() noexcept { cv_.notify_all(); }

void yield_thread() noexcept { std::this_thread::yield(); }

}  // namespace zorvik
