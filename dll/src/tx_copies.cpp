#include "tx_copies.hpp"

#include <algorithm>

namespace zorvik {
namespace {

// Written messages whose copy has not come. Each write waits for its answer, so only messages
// written without a Timeout, or whose copy the interface lost, pile up here; far fewer than this
// are ever on their way at once. Past it the oldest goes: its copy is the one most likely lost.
constexpr std::size_t WRITTEN_LIMIT = 64;

bool same(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

void TxCopies::set_enabled(bool on) {
    enabled_ = on;
    forget_written();
}

std::uint64_t TxCopies::expect(std::span<const std::uint8_t> bytes, bool ext_id) {
    if (!enabled_) return 0;
    Sent sent{++last_number_, std::nullopt, {bytes.begin(), bytes.end()}, ext_id};
    if (written_.size() >= WRITTEN_LIMIT) written_.pop_front();
    written_.push_back(std::move(sent));
    return last_number_;
}

void TxCopies::tag(std::uint64_t number, std::uint16_t tag) {
    for (Sent& sent : written_) {
        if (sent.number == number) sent.tag = tag;
    }
}

void TxCopies::forget(std::uint64_t number) {
    if (number == 0) return;
    std::erase_if(written_, [&](const Sent& sent) { return sent.number == number; });
}

void TxCopies::transmission_failed(std::uint16_t tag) {
    std::erase_if(written_, [&](const Sent& sent) { return sent.tag == tag; });
}

void TxCopies::forget_written() { written_.clear(); }

void TxCopies::add_periodic(std::uint8_t id, std::span<const std::uint8_t> bytes, bool ext_id) {
    periodic_[id] = Sent{0, std::nullopt, {bytes.begin(), bytes.end()}, ext_id};
}

void TxCopies::remove_periodic(std::uint8_t id) { periodic_.erase(id); }

void TxCopies::clear_periodic() { periodic_.clear(); }

std::optional<bool> TxCopies::take(std::span<const std::uint8_t> bytes, bool ext_id) {
    if (!enabled_) return std::nullopt;
    const auto copy_of = [&](const Sent& sent) { return (sent.ext_id || !ext_id) && same(sent.bytes, bytes); };
    // Oldest first: copies come in the order the messages went out.
    if (auto it = std::find_if(written_.begin(), written_.end(), copy_of); it != written_.end()) {
        const bool sent_ext = it->ext_id;
        written_.erase(it);
        return sent_ext;
    }
    for (const auto& [id, sent] : periodic_) {
        if (copy_of(sent)) return sent.ext_id;
    }
    return std::nullopt;
}

}  // namespace zorvik
