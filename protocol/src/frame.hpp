#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvik {

enum class FrameType : std::uint8_t { Request = 1, Response = 2, Event = 3 };

inline constexpr std::uint16_t FRAME_MAGIC = 0x565A;  // "ZV" read as a little-endian u16
inline constexpr std::uint8_t FRAME_VERSION = 1;
inline constexpr std::size_t FRAME_HEADER_SIZE = 12;
inline constexpr std::size_t FRAME_OVERHEAD = 16;  // header + CRC
inline constexpr std::uint32_t MAX_PAYLOAD = 65536;

struct Frame {
    std::vector<std::uint8_t> payload;
    std::uint32_t length = 0;  // always payload.size()
    std::uint16_t seq = 0;
    std::uint8_t version = FRAME_VERSION;
    std::uint8_t channel = 0;
    std::uint8_t command = 0;
    FrameType frame_type = FrameType::Request;
};

// The bytes of one frame, or none when the payload is over MAX_PAYLOAD bytes.
std::optional<std::vector<std::uint8_t>> encode_frame(FrameType type, std::uint16_t seq,
                                                      std::uint8_t channel, std::uint8_t command,
                                                      std::span<const std::uint8_t> payload);

// Cuts frames out of a byte stream. Garbage and damaged frames are counted and discarded;
// after a rejected candidate the search resumes one byte later, so no real frame is lost.
class FrameDecoder {
public:
    FrameDecoder() = default;

    // Adds bytes and returns every frame now complete, in stream order.
    std::vector<Frame> push(std::span<const std::uint8_t> bytes);
    // Same, appending to `out` (lets a hot loop reuse one vector).
    void push(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);

    // Drops the bytes not yet consumed; the counters stay.
    void clear_buffer();
    std::size_t buffered() const { return buffer_.size() - start_; }

    std::uint64_t good_frames() const { return good_frames_; }
    std::uint64_t bad_crc() const { return bad_crc_; }
    std::uint64_t skipped_bytes() const { return skipped_bytes_; }
    std::uint64_t bad_version() const { return bad_version_; }

private:
    void consume(std::size_t n);

    // buffer_[start_..] are the unconsumed bytes; the front is compacted lazily so that
    // consuming a frame does not move the rest of the buffer each time.
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::uint64_t good_frames_ = 0;
    std::uint64_t bad_crc_ = 0;
    std::uint64_t skipped_bytes_ = 0;
    std::uint64_t bad_version_ = 0;
};

// Little-endian helpers shared by every layer that reads or builds payloads.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace zorvik
