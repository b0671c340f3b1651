#include "frame.hpp"

#include <algorithm>
#include <cstring>

#include "crc32.hpp"

namespace zorvik {

namespace {
constexpr std::size_t COMPACT_AFTER = 32 * 1024;
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_frame(FrameType type, std::uint16_t seq,
                                                      std::uint8_t channel, std::uint8_t command,
                                                      std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_PAYLOAD) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + FRAME_OVERHEAD);
    put_u16(out, FRAME_MAGIC);
    out.push_back(FRAME_VERSION);
    out.push_back(static_cast<std::uint8_t>(type));
    put_u16(out, seq);
    out.push_back(channel);
    out.push_back(command);
    put_u32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    put_u32(out, crc32(out));
    return out;
}

std::vector<Frame> FrameDecoder::push(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    std::vector<Frame> out;
    push(bytes, out, now);
    return out;
}

namespace {

constexpr auto MAGIC_FIRST = static_cast<std::uint8_t>(FRAME_MAGIC & 0xFF);
constexpr auto MAGIC_SECOND = static_cast<std::uint8_t>(FRAME_MAGIC >> 8);

bool is_magic(std::span<const std::uint8_t> buf, std::size_t at) {
    return buf[at] == MAGIC_FIRST && buf[at + 1] == MAGIC_SECOND;
}

// The size of the frame a header at buf[at..at+12) announces, or 0 when its version, type or
// length cannot start one.
std::size_t announced_size(std::span<const std::uint8_t> buf, std::size_t at) {
    const std::uint8_t type = buf[at + 3];
    const std::uint32_t length = get_u32(buf, at + 8);
    if (buf[at + 2] != FRAME_VERSION || type < 1 || type > 3 || length > MAX_PAYLOAD) return 0;
    return length + FRAME_OVERHEAD;
}

}  // namespace

bool FrameDecoder::crc_ok(std::uint64_t at, std::size_t total) {
    const std::size_t i = index_of(at);
    const std::size_t crc_at = total - 4;
    return get_u32(buffer_, i + crc_at) == shifter_.between(registers_[i], registers_[i + crc_at], crc_at);
}

void FrameDecoder::consume(std::size_t n) {
    start_ += n;
    consumed_ += n;
    while (!arrivals_.empty() && arrivals_.front().end <= consumed_) arrivals_.pop_front();
    if (start_ == buffer_.size()) {
        // Whatever the search behind kept lies before the new front.
        registers_.assign(1, 0);
        buffer_.clear();
        start_ = 0;
        waiting_.clear();
        found_.clear();
    }
    // When the front passes every byte run through the CRC (a frame's own CRC, garbage), the run
    // starts again from the front, once a check needs it (extend_registers).
}

void FrameDecoder::clear_buffer() {
    consumed_ += buffered();
    buffer_.clear();
    registers_.assign(1, 0);
    arrivals_.clear();
    start_ = 0;
    pending_ = false;
    holding_ = false;
    waiting_.clear();
    found_.clear();
}

void FrameDecoder::push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now) {
    if (bytes.empty()) {
        resume(out, now);
        return;
    }
    append(bytes, now);
    decode(out);
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes, Clock::time_point arrived) {
    if (bytes.empty()) return;
    // Moved down only once the consumed part is large: a long frame read in pieces would
    // otherwise move its bytes (and their registers) again with each piece.
    if (start_ >= COMPACT_AFTER && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        if (registers_.size() > start_) {
            registers_.erase(registers_.begin(), registers_.begin() + static_cast<std::ptrdiff_t>(start_));
        } else {
            registers_.assign(1, 0);
        }
        start_ = 0;
    }
    // Room first, so that a failed allocation leaves everything as it was.
    const auto room = [](auto& v, std::size_t more) {
        if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
    };
    room(buffer_, bytes.size());
    room(registers_, buffer_.size() + bytes.size() + 1 - registers_.size());
    const std::uint64_t end = consumed_ + buffered() + bytes.size();
    const Clock::duration clock = read_clock_after(arrived);
    if (!arrivals_.empty() && arrivals_.back().at == arrived) {
        arrivals_.back().end = end;
    } else {
        arrivals_.push_back(Arrival{end, arrived, clock});
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    last_arrival_ = arrived;
    last_arrival_clock_ = clock;
    read_clock_ = clock;
    last_read_ = std::max(last_read_, arrived);
    arrived_ = true;
    pending_ = true;
}

void FrameDecoder::resume(std::vector<Frame>& out) { decode(out); }

void FrameDecoder::resume(std::vector<Frame>& out, Clock::time_point now) {
    read_clock_ = read_clock_after(now);
    last_read_ = std::max(last_read_, now);
    decode(out);
}

bool FrameDecoder::extend_registers(std::uint64_t limit, std::size_t upto) {
    if (registers_.size() - 1 < start_) {
        // Nothing kept refers to a register of the old run beyond the front, since the search
        // behind runs only over bytes with registers.
        registers_.resize(start_ + 1);  // room was made when the bytes came
        registers_.back() = 0;
    }
    std::size_t done = registers_.size() - 1;
    if (done >= upto) return true;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(upto - done, limit > work_ ? limit - work_ : 0));
    std::uint32_t reg = registers_.back();
    registers_.resize(done + 1 + n);  // room was made when the bytes came
    std::uint32_t* to = registers_.data() + done + 1;
    const std::uint8_t* from = buffer_.data() + done;
    for (std::size_t k = 0; k < n; ++k) to[k] = reg = crc32_step(reg, from[k]);
    work_ += n;
    return registers_.size() - 1 == upto;
}

FrameDecoder::Clock::duration FrameDecoder::read_clock_after(Clock::time_point read) const {
    if (!arrived_ || read <= last_read_) return read_clock_;
    return read_clock_ + std::min<Clock::duration>(read - last_read_, READ_GAP_COUNTED);
}

FrameDecoder::Clock::duration FrameDecoder::arrival_clock(std::uint64_t position) const {
    const auto it = std::partition_point(arrivals_.begin(), arrivals_.end(),
                                         [position](const Arrival& a) { return a.end <= position; });
    return it == arrivals_.end() ? last_arrival_clock_ : it->clock;
}

namespace {
constexpr auto later_end = [](const auto& a, const auto& b) { return a.end > b.end; };
constexpr auto later_at = [](const auto& a, const auto& b) { return a.at > b.at; };
}  // namespace

const FrameDecoder::Span* FrameDecoder::first_held() {
    while (!found_.empty() && found_.front().at <= consumed_) {
        std::pop_heap(found_.begin(), found_.end(), later_at);
        found_.pop_back();
    }
    return found_.empty() ? nullptr : &found_.front();
}

bool FrameDecoder::probe_behind(std::uint64_t limit) {
    const std::uint64_t end = consumed_ + buffered();
    probe_next_ = std::max(probe_next_, consumed_ + 1);

    // Candidates seen earlier whose last byte has come since.
    while (!waiting_.empty() && waiting_.front().end <= end) {
        if (work_ >= limit) return false;
        const Span w = waiting_.front();
        if (w.at > consumed_) {
            work_ += CHECK_WORK;
            if (crc_ok(w.at, static_cast<std::size_t>(w.end - w.at))) {
                found_.push_back(w);
                std::push_heap(found_.begin(), found_.end(), later_at);
            }
        }
        std::pop_heap(waiting_.begin(), waiting_.end(), later_end);
        waiting_.pop_back();
    }

    for (; probe_next_ + 1 < end; ++probe_next_) {
        if (work_ >= limit) return false;
        // Inside a long head nearly every byte is no magic: find the next first byte of one with
        // memchr, each byte passed over costing one unit of work as before.
        const std::uint64_t span = std::min(end - 1 - probe_next_, limit - work_);
        const std::uint8_t* from = buffer_.data() + index_of(probe_next_);
        const void* hit = std::memchr(from, MAGIC_FIRST, static_cast<std::size_t>(span));
        const std::uint64_t passed = hit != nullptr ? static_cast<const std::uint8_t*>(hit) - from : span;
        probe_next_ += passed;
        work_ += passed;
        if (hit == nullptr) {
            if (probe_next_ + 1 >= end) break;
            return false;
        }
        const std::size_t i = index_of(probe_next_);
        const bool magic = is_magic(buffer_, i);
        // A header not yet in is examined once it is.
        if (magic && probe_next_ + FRAME_HEADER_SIZE > end) return true;
        ++work_;
        if (!magic) continue;
        const std::size_t total = announced_size(buffer_, i);
        if (total == 0) continue;
        const Span candidate{probe_next_, probe_next_ + total};
        if (candidate.end > end) {
            waiting_.push_back(candidate);
            std::push_heap(waiting_.begin(), waiting_.end(), later_end);
            continue;
        }
        work_ += CHECK_WORK;
        if (crc_ok(candidate.at, total)) {
            found_.push_back(candidate);
            std::push_heap(found_.begin(), found_.end(), later_at);
        }
    }
    return true;
}

void FrameDecoder::decode(std::vector<Frame>& out) {
    // Stays raised if an allocation fails below, so that the next step examines the rest.
    pending_ = true;
    holding_ = false;
    const std::uint64_t limit = work_ + STEP_WORK;
    for (;;) {
        if (work_ >= limit) {
            pending_ = buffered() > 1;
            return;
        }
        const std::span<const std::uint8_t> buf(buffer_.data() + start_, buffer_.size() - start_);
        const std::size_t size = buf.size();

        // Only offsets with a following byte can start a magic.
        const std::size_t scan_end = size < 2 ? 0 : static_cast<std::size_t>(
                                                         std::min<std::uint64_t>(size - 1, limit - work_));
        std::size_t i = 0;
        while (i < scan_end && !is_magic(buf, i)) ++i;
        work_ += i;
        if (i == scan_end) {
            if (scan_end < size - 1 && size >= 2) {
                // The step's work ran out inside garbage: drop what was scanned, go on later.
                skipped_bytes_ += i;
                consume(i);
                continue;
            }
            if (size >= 2) {
                // Keep the last byte: it may be the first half of a magic.
                skipped_bytes_ += size - 1;
                consume(size - 1);
            }
            pending_ = false;
            return;
        }
        if (i > 0) {
            skipped_bytes_ += i;
            consume(i);
            continue;
        }
        if (size < FRAME_HEADER_SIZE) {
            pending_ = false;
            return;
        }
        if (buf[2] != FRAME_VERSION) {
            ++bad_version_;
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        const std::size_t total = announced_size(buf, 0);
        if (total == 0) {
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        if (size < total) {
            if (consumed_ >= give_up_before_ && !extend_registers(limit, buffer_.size())) return;
            const bool examined = consumed_ < give_up_before_ || probe_behind(limit);
            const Span* held = first_held();
            // A head that completes in time decides what the held frames were. One that does
            // not is taken for cut short, and so is every candidate before the held frame.
            // Judged as of the last read: work left over says nothing of the link.
            if (held != nullptr && examined && consumed_ >= give_up_before_ &&
                ((arrived_ && last_read_ - last_arrival_ >= hold_) ||
                 read_clock_ - arrival_clock(held->end - 1) >= HOLD_CAP)) {
                give_up_before_ = held->at;
            }
            if (consumed_ < give_up_before_) {
                if (static_cast<FrameType>(buf[3]) == FrameType::Event) lost_heads_.set(buf[6]);
                ++skipped_bytes_;
                consume(1);
                continue;
            }
            holding_ = held != nullptr;
            pending_ = !examined;
            return;
        }
        const std::size_t crc_at = total - 4;
        bool good = false;
        if (registers_.size() - 1 <= start_ && limit - work_ >= crc_at) {
            // Nothing behind the front has a register yet: one run over the frame checks it, with
            // no register kept. Should it fail, its bytes are run again below, keeping them.
            work_ += crc_at + CHECK_WORK;
            good = get_u32(buf, crc_at) == crc32(buf.first(crc_at));
        }
        if (!good) {
            if (!extend_registers(limit, start_ + crc_at)) return;
            work_ += CHECK_WORK;
            good = crc_ok(consumed_, total);
        }
        if (!good) {
            ++bad_crc_;
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        Frame frame;
        frame.payload.assign(buf.begin() + FRAME_HEADER_SIZE, buf.begin() + static_cast<std::ptrdiff_t>(crc_at));
        work_ += crc_at - FRAME_HEADER_SIZE;
        frame.length = static_cast<std::uint32_t>(total - FRAME_OVERHEAD);
        frame.seq = get_u16(buf, 4);
        frame.version = FRAME_VERSION;
        frame.channel = buf[6];
        frame.command = buf[7];
        frame.frame_type = static_cast<FrameType>(buf[3]);
        out.push_back(std::move(frame));
        ++good_frames_;
        consume(total);
    }
}

}  // namespace zorvik
