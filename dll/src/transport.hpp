#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zorvik {

// A failed link operation; `text` is the final wording, e.g. "... (os error 10061)".
struct LinkError {
    std::string text;
};

// The byte stream under a Device (a serial port or a TCP socket). One thread at a time.
class Transport {
public:
    virtual ~Transport() = default;  // closes the port or socket

    // Hands every byte to the link, or fails.
    virtual std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) = 0;

    // Returns what arrived within `timeout_ms`: empty when nothing came (not an error);
    // 0 returns only what is already waiting and never blocks. At most 1024 bytes per read on
    // serial and 1500 on TCP; the rest comes with the next read. A broken link is an error.
    virtual std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t timeout_ms) = 0;
};

}  // namespace zorvik
