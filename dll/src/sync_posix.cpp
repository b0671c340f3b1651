#include <chrono>
#include <thread>

#include "sync.hpp"

namespace zorvik {

void Mutex::lock() noexcept { mutex_.lock(); }
bool Mutex::try_lock() noexcept { return mutex_.try_lock(); }
void Mutex::unlock() noexcept { mutex_.unlock(); }

void CondVar::wait_for(Mutex& held, std::uint32_t ms) noexcept {
    std::unique_lock<std::mutex> lock(held.mutex_, std::adopt_lock);
    cv_.wait_for(lock, std::chrono::milliseconds(ms));
    lock.release();  // still held: it stays the caller's
}

void CondVar::notify_all() noexcept { cv_.notify_all(); }

void yield_thread() noexcept { std::this_thread::yield(); }

std::uint32_t current_thread_id() noexcept { return 0; }
bool thread_has_ended(std::uint32_t) noexcept { return false; }
bool process_is_exiting() noexcept { return false; }

ThreadHold ThreadHold::current() noexcept { return {}; }
bool ThreadHold::ended() const noexcept { return false; }
void ThreadHold::reset() noexcept { handle_ = nullptr; }

}  // namespace zorvik
