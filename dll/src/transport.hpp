#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

// The longest a link waits in one read or write, so that its caller looks at its deadline and
// stop flag at least this often.
inline constexpr std::uint32_t LINK_WAIT_SLICE_MS = 50;

// The byte stream under a Device (a serial port or a TCP socket). One thread at a time.
// The most bytes one read returns on any link (TCP_READ_MAX, SERIAL_READ_MAX): a look at the
// link counts with it to read no more than the receive queues can take.
inline constexpr std::size_t READ_MAX_BYTES = 1500;

class Transport {
public:
    virtual ~Transport() = default;  // closes the port or socket

    // The host unloads the library without a close: the destructor that follows closes the
    // port or socket and gives back memory, and does nothing more (no WSACleanup, which must
    // not run from DllMain).
    virtual void release_at_unload() noexcept {}

    // Hands the link what it takes within `timeout_ms` (waiting at most LINK_WAIT_SLICE_MS; 0
    // takes only what fits at once): the count of bytes written, 0 when none could go in that
    // time (not an error). A broken link is an error.
    virtual std::expected<std::size_t, LinkError> write_some(std::span<const std::uint8_t> bytes,
                                                             std::uint32_t timeout_ms) = 0;

    // The error of a send that did not finish in time, worded as the link's system words it.
    virtual LinkError send_timed_out() const = 0;

    // Returns what arrived within `timeout_ms`: empty when nothing came (not an error);
    // 0 returns only what is already waiting and never blocks. At most 1024 bytes per read on
    // serial and 1500 on TCP; the rest comes with the next read. A broken link is an error.
    virtual std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t timeout_ms) = 0;

    // What has already arrived and not yet been read, never waiting: a look at the link reads
    // with this after its first read until it brings nothing.
    virtual std::expected<std::vector<std::uint8_t>, LinkError> read_ready() { return read(0); }
};

// How long a send may take when nothing shorter is asked for.
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{5000};

// Why send_all stopped short: the link failed or timed out (`error`), or `stop` was raised.
struct SendFailure {
    LinkError error;
    bool stopped = false;
};

// Writes every byte by `deadline`, in waits of at most LINK_WAIT_SLICE_MS; a raised `stop`
// (looked at between them, when given) ends the send. Bytes already written stay written.
std::expected<void, SendFailure> send_all(Transport& link, std::span<const std::uint8_t> bytes,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::atomic<bool>* stop = nullptr);

// send_all with the link's usual time-out and no stop flag.
inline std::expected<void, LinkError> write_all(Transport& link, std::span<const std::uint8_t> bytes) {
    auto sent = send_all(link, bytes, std::chrono::steady_clock::now() + SEND_TIMEOUT);
    if (!sent) return std::unexpected(std::move(sent.error().error));
    return {};
}

}  // namespace zorvik
