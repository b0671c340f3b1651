#include "frame.hpp"

#include <algorithm>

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

std::vector<Frame> FrameDecoder::push(std::span<const std::uint8_t> bytes) {
    std::vector<Frame> out;
    push(bytes, out);
    return out;
}

void FrameDecoder::consume(std::size_t n) {
    start_ += n;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
}

void FrameDecoder::clear_buffer() {
    buffer_.clear();
    start_ = 0;
}

void FrameDecoder::push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out) {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

    for (;;) {
        const std::span<const std::uint8_t> buf(buffer_.data() + start_, buffer_.size() - start_);
        const std::size_t size = buf.size();

        // Only offsets with a following byte can start a magic.
        std::size_t i = 0;
        while (i + 1 < size && !(buf[i] == 0x5A && buf[i + 1] == 0x56)) ++i;
        if (i + 1 >= size) {
            if (size >= 2) {
                // Keep the last byte: it may be the first half of a magic.
                skipped_bytes_ += size - 1;
                consume(size - 1);
            }
            return;
        }
        if (i > 0) {
            skipped_bytes_ += i;
            consume(i);
            continue;
        }
        if (size < FRAME_HEADER_SIZE) return;
        if (buf[2] != FRAME_VERSION) {
            ++bad_version_;
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        const std::uint8_t type = buf[3];
        const std::uint32_t length = get_u32(buf, 8);
        if (type < 1 || type > 3 || length > MAX_PAYLOAD) {
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        const std::size_t total = length + FRAME_OVERHEAD;
        if (size < total) return;
        const std::size_t crc_at = FRAME_HEADER_SIZE + length;
        if (get_u32(buf, crc_at) != crc32(buf.first(crc_at))) {
            ++bad_crc_;
            ++skipped_bytes_;
            consume(1);
            continue;
        }
        Frame frame;
        frame.payload.assign(buf.begin() + FRAME_HEADER_SIZE, buf.begin() + static_cast<std::ptrdiff_t>(crc_at));
        frame.length = length;
        frame.seq = get_u16(buf, 4);
        frame.version = FRAME_VERSION;
        frame.channel = buf[6];
        frame.command = buf[7];
        frame.frame_type = static_cast<FrameType>(type);
        out.push_back(std::move(frame));
        ++good_frames_;
        consume(total);
    }
}

}  // namespace zorvik
