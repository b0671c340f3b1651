#pragma once

// A deterministic in-memory link for unit tests of everything above the Transport.
//
// The test keeps a LinkScript and hands the Device the Transport made from it:
//
//     auto script = std::make_shared<LinkScript>();
//     Device device(script->transport());
//     script->queue_bytes(response_bytes(1, 0));       // what the next read returns
//     auto reply = device.call(0, CMD_PING, {}, 500);
//     EXPECT_EQ(script->read_timeouts(), (std::vector<std::uint32_t>{50}));
//
// Reads return the queued steps in order, one step per read: a chunk of bytes, an empty result
// or a read error. A look at the link reads what is ready after its first read: only steps
// queued with `queue_ready` (bytes that arrived with the step before) are ready, so a script
// says exactly which bytes one look takes. A read beyond the script returns empty at once (so no test can hang), unless
// `wait_on_idle` makes it wait like a quiet real link. Every read records its time-out, every
// write its bytes. A write hook lets a test answer a request whose sequence number it only
// learns from the write. The script outlives the Transport, so a test can still inspect it after
// the Device has been dropped. All members are safe to call from any thread. A LinkScript must be
// owned by a std::shared_ptr (std::make_shared), since its Transports share it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.hpp"
#include "transport.hpp"

namespace zorvik::test {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a frame, for scripting what the interface sends.
Bytes frame_bytes(FrameType type, std::uint16_t seq, std::uint8_t channel, std::uint8_t command,
                  std::span<const std::uint8_t> payload = {});
// A Response frame: the status byte, three reserved zero bytes, then `data`.
Bytes response_bytes(std::uint16_t seq, std::uint8_t status, std::span<const std::uint8_t> data = {},
                     std::uint8_t channel = 0, std::uint8_t command = 0);
// An Event frame with the event code in the command field.
Bytes event_bytes(std::uint8_t channel, std::uint8_t code, std::span<const std::uint8_t> payload = {},
                  std::uint16_t seq = 0);
Bytes concat(std::initializer_list<Bytes> parts);
// Every complete frame in `bytes`, in order (a fresh decoder, so nothing carries over).
std::vector<Frame> decode_all(std::span<const std::uint8_t> bytes);

class LinkScript : public std::enable_shared_from_this<LinkScript> {
public:
    // Runs after each successful write, outside the script's lock, with the bytes written;
    // it may queue reads (the answer) or change the script.
    using WriteHook = std::function<void(std::span<const std::uint8_t> bytes)>;
    // Builds the bytes that answer one request frame; nullopt leaves it unanswered.
    using Responder = std::function<std::optional<Bytes>(const Frame& request)>;

    // A Transport reading this script. The script may hand out several over its life.
    std::unique_ptr<Transport> transport();

    // Read steps, each consumed by one read.
    void queue_bytes(Bytes bytes);
    void queue_empty(std::size_t count = 1);
    void queue_read_error(std::string text);
    // Bytes (or an error) that arrived together with the step before: a read of what is ready
    // takes them; any read does.
    void queue_ready(Bytes bytes);
    void queue_ready_error(std::string text);

    // The next write (after those already scripted to fail) fails with `text`. A failed write is
    // recorded like any other but does not run the hook.
    void queue_write_error(std::string text);

    // While stalled, the link takes no byte: each write waits out its slice (or until the stall
    // ends) and writes nothing, like an interface that stopped reading.
    void stall_writes(bool on);
    std::size_t stalled_writes() const;  // writes that waited and wrote nothing

    void on_write(WriteHook hook);
    // Shorthand for a write hook that decodes each written frame and queues what `responder`
    // returns as one read.
    void answer_requests(Responder responder);

    // From now on a read with nothing scripted waits up to min(time-out, cap_ms) for a step to be
    // queued (by another thread), instead of returning empty at once.
    void wait_on_idle(std::uint32_t cap_ms = UINT32_MAX);

    // What happened so far.
    std::vector<Bytes> writes() const;            // every write attempt, failed ones included
    std::vector<Frame> written_frames() const;    // the frames of all writes, decoded
    std::vector<std::uint32_t> read_timeouts() const;  // one entry per read, in order
    std::size_t reads() const;
    std::size_t ready_reads() const;              // reads of what is ready, not in read_timeouts
    std::size_t pending_reads() const;            // scripted steps not yet read
    bool transport_dropped() const;               // a Transport of this script was destroyed

    // Called by ScriptedTransport.
    std::expected<void, LinkError> do_write(std::span<const std::uint8_t> bytes);
    std::expected<Bytes, LinkError> do_read(std::uint32_t timeout_ms);
    std::expected<Bytes, LinkError> do_read_ready();
    bool do_stall(std::uint32_t timeout_ms);  // true: the write took nothing
    void note_dropped();

private:
    struct Step {
        Bytes bytes;
        std::optional<std::string> error;
        bool ready = false;
    };
    void push_step(Step step);

    mutable std::mutex mutex_;
    std::condition_variable step_queued_;
    std::deque<Step> steps_;
    std::deque<std::string> write_errors_;
    WriteHook hook_;
    std::optional<std::uint32_t> idle_cap_;
    std::vector<Bytes> writes_;
    std::vector<std::uint32_t> read_timeouts_;
    std::size_t ready_reads_ = 0;
    bool dropped_ = false;
    bool stalled_ = false;
    std::size_t stalled_writes_ = 0;
};

// The text of a send that a stalled script made miss its deadline.
inline constexpr char SCRIPTED_SEND_TIMEOUT[] = "scripted send timed out";

}  // namespace zorvik::test
