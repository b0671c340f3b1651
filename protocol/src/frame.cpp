#include "frame.hpp"

#include <algorithm>
#include <functional>

#include "crc32.hpp"

namespace zorvik {

std::optional<std::vector<std::uint8_t>> encode_frame(FrameType type, std::uint16_t seq,
                                                      std::uint8_t channel, std::uint8_t command,
                                                      std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_PAYLOAD) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + FRAME_OVERHEAD);
    out.push_back(0x5A);
    out.push_back(0x56);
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

bool is_magic(std::span<const std::uint8_t> buf, std::size_t at) { return buf[at] == 0x5A && buf[at + 1] == 0x56; }

// The size of the frame a header at buf[at..at+12) announces, or 0 when its version, type or
// length cannot start one.
std::size_t announced_size(std::span<const std::uint8_t> buf, std::size_t at) {
    const std::uint8_t type = buf[at + 3];
    const std::uint32_t length = get_u32(buf, at + 8);
    if (buf[at + 2] != FRAME_VERSION || type < 1 || type > 3 || length > MAX_PAYLOAD) return 0;
    return length + FRAME_OVERHEAD;
}

bool crc_matches(std::span<const std::uint8_t> frame) {
    const std::size_t crc_at = frame.size() - 4;
    return get_u32(frame, crc_at) == crc32(frame.first(crc_at));
}

}  // namespace

void FrameDecoder::consume(std::size_t n) {
    start_ += n;
    consumed_ += n;
    if (consumed_ >= hold_at_) hold_at_ = NO_HOLD;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

void FrameDecoder::clear_buffer() {
    consumed_ += buffered();
    buffer_.clear();
    start_ = 0;
    pending_ = false;
    hold_at_ = NO_HOLD;
    reset_probe();
}

void FrameDecoder::reset_probe() {
    probe_head_ = UINT64_MAX;
    waiting_.clear();
}

void FrameDecoder::push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out, Clock::time_point now) {
    append(bytes);
    decode(out, now);
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    pending_ = pending_ || !bytes.empty();
}

void FrameDecoder::resume(std::vector<Frame>& out, Clock::time_point now) { decode(out, now); }

bool FrameDecoder::probe_behind(std::span<const std::uint8_t> buf, std::uint64_t limit) {
    if (probe_head_ != consumed_) {
        reset_probe();
        probe_head_ = consumed_;
        probe_next_ = consumed_ + 1;
    }
    const std::uint64_t end = consumed_ + buf.size();
    const auto later = std::greater<Waiting>();

    // Candidates seen earlier whose last byte has come since.
    while (!waiting_.empty() && waiting_.front().end <= end) {
        if (work_ >= limit) return false;
        const Waiting w = waiting_.front();
        std::pop_heap(waiting_.begin(), waiting_.end(), later);
        waiting_.pop_back();
        const auto frame = buf.subspan(static_cast<std::size_t>(w.at - consumed_), static_cast<std::size_t>(w.end - w.at));
        work_ += frame.size();
        if (crc_matches(frame)) {
            hold_at_ = w.at;
            return true;
        }
    }

    for (; probe_next_ + 1 < end; ++probe_next_) {
        if (work_ >= limit) return false;
        ++work_;
        const auto at = static_cast<std::size_t>(probe_next_ - consumed_);
        if (!is_magic(buf, at)) continue;
        if (at + FRAME_HEADER_SIZE > buf.size()) return false;  // look again when the header is in
        const std::size_t total = announced_size(buf, at);
        if (total == 0) continue;
        if (at + total > buf.size()) {
            waiting_.push_back(Waiting{probe_next_ + total, probe_next_});
            std::push_heap(waiting_.begin(), waiting_.end(), later);
            continue;
        }
        work_ += total;
        if (crc_matches(buf.subspan(at, total))) {
            hold_at_ = probe_next_;
            return true;
        }
    }
    return false;
}

void FrameDecoder::decode(std::vector<Frame>& out, Clock::time_point now) {
    // Stays raised if an allocation fails below, so that the next step examines the rest.
    pending_ = true;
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
            if (consumed_ >= give_up_before_ && hold_at_ == NO_HOLD && probe_behind(buf, limit)) {
                held_since_ = now;
            }
            // A head that completes in time decides what the held frames were. One that does
            // not is taken for cut short, and so is every candidate before the held frame.
            if (hold_at_ != NO_HOLD && now - held_since_ >= HOLD_LIMIT) {
                give_up_before_ = hold_at_;
                hold_at_ = NO_HOLD;
            }
            if (consumed_ < give_up_before_) {
                ++skipped_bytes_;
                consume(1);
                continue;
            }
            pending_ = hold_at_ == NO_HOLD && work_ >= limit;
            return;
        }
        work_ += total;
        if (!crc_matches(buf.first(total))) {
            ++bad_crc_;
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        const std::size_t crc_at = total - 4;
        Frame frame;
        frame.payload.assign(buf.begin() + FRAME_HEADER_SIZE, buf.begin() + static_cast<std::ptrdiff_t>(crc_at));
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
