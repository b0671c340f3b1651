/*
 * Pushes a whole buffer through Transport::write_some in waits of at most LINK_WAIT_SLICE_MS, so
 * the stop flag and the deadline are looked at between waits.
 */
#include "transport.hpp"

#include <algorithm>

namespace zorvik {

std::expected<void, SendFailure> send_all(Transport& link, std::span<const std::uint8_t> bytes,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::atomic<bool>* stop) {
    using std::chrono::milliseconds;
    while (!bytes.empty()) {
        if (stop != nullptr && stop->load()) return std::unexpected(SendFailure{{}, true});
        const auto now = std::chrono::steady_clock::now();
        // Example: 120 ms before the deadline, if each wait runs its full length, the waits are
        // 50, 50 and 20 ms; then one last zero-wait write runs, and anything still unsent is a
        // time-out.
        const auto left = now >= deadline ? 0 : std::chrono::duration_cast<milliseconds>(deadline - now).count();
        // A link that takes nothing in the last slice has missed the deadline.
        const bool last = left == 0;
        auto n = link.write_some(bytes, static_cast<std::uint32_t>(std::min<decltype(left)>(left, LINK_WAIT_SLICE_MS)));
        if (!n) return std::unexpected(SendFailure{std::move(n.error()), false});
        bytes = bytes.subspan(std::min(*n, bytes.size()));
        if (last && !bytes.empty()) return std::unexpected(SendFailure{link.send_timed_out(), false});
    }
    return {};
}

}  // namespace zorvik
