#pragma once

// The simulated ZORVIK VANTREL: the unit behind the device link, in software.
//
// A SimCore decodes the request frames a host sends, keeps the unit's state (unit_state.hpp),
// answers every command of the catalogue (commands.hpp) and puts what the host should see
// next on the link: responses, transmit reports, the virtual vehicle's messages
// (vehicle.hpp), periodic messages' answers, scripted extras and floods. It knows nothing of
// sockets: TcpServer and PtyServer (tcp_server.hpp, pty_server.hpp) carry the bytes and run
// it on their threads. Every public member is thread-safe, so a test drives the host on its
// own thread and scripts the unit from there while a server thread serves the link.
//
// Typical integration test (simulator.hpp includes everything):
//
//     using namespace zorvik::sim;
//     SimCore sim;                                     // declare before the server
//     auto server = TcpServer::start(sim, "127.0.0.1", 0);
//     ASSERT_TRUE(server) << server.error();
//     // ... PassThruOpen with (*server)->address(), e.g. "127.0.0.1:45678" ...
//     sim.script(cmd::WRITE).tx_report_status(status::TIMEOUT);  // next write: no flow control
//     // ... PassThruWriteMsgs ...
//     ASSERT_TRUE(sim.wait_for_request(cmd::WRITE, std::chrono::seconds(2)));
//     EXPECT_EQ(sim.requests().back().payload.size(), 8u + 6u);  // TxFlags, DataSize, data
//
// How the unit answers, unless a rule says otherwise:
// - Response payload: status byte, three zero bytes, reply data. Unknown commands get status
//   0x01 (ERR_NOT_SUPPORTED); commands for a device channel that is not connected get 0x02.
// - CMD_GET_VERSION: 16 bytes: 0, hw rev, 0, 0, u32 ESP firmware, u32 STM32 firmware,
//   u32 protocol bits (with the defaults, exactly the reply vector of tests/data/frames.txt).
// - CMD_CONNECT: byte 0 = the new device channel, the lowest free of 1..8 (status 0x0C when
//   all eight are taken); status 0x01 over TCP while the unit is in USB mode; 0x03 for an
//   unknown protocol, 0x06 for flags other than 0x100/0x200/0x800/0x1000, 0x19 for a baud rate
//   of 0 or above 1 Mbit/s (CAN-based) or 115200 (K-line). Channels outlive the link, as on the
//   unit: a host that reconnects finds them still open.
// - CMD_WRITE: status 0 with reply data 00 (accepted), then an 0xE6 transmit report on the
//   same channel tagged with the request's sequence number (status 0), then what the bus
//   gives back: with parameter LOOPBACK (0x03) = 1 a copy of the message at once, and the
//   vehicle's answers after its response time (vehicle.hpp).
// - CMD_START_FILTER / CMD_START_PERIODIC: byte 0 = the id, the lowest free from 1 on that
//   channel, at most 10 each. Periodic messages go out on the bus at their interval (see
//   bus_traffic()) and what the vehicle answers comes back as 0xE0 events.
// - CMD_GET_CONFIG: parameter, value pairs; parameters never set read 0, DATA_RATE the baud.
// - CMD_FIVE_BAUD_INIT (ISO 9141 / 14230): the two key bytes of the vehicle's ECU when its OBD
//   is on the channel's protocol (08 08 on ISO 9141, EF 8F on ISO 14230), else status 0x09: no
//   ECU answered (vehicle.hpp).
// - CMD_FAST_INIT (ISO 14230): 83 F1 10 C1 EF 8F and the checksum when the vehicle's OBD is on
//   ISO 14230, else status 0x09.
// - CMD_MODE: without payload 1 byte, 1 = WiFi mode; with 1 byte (0 or 1) it sets the mode.
// - CMD_SET_NAME: 1 to 31 printable ASCII bytes.
// - Payloads of the wrong length get 0x0A (ERR_INVALID_MSG); no refusal changes the state.
// - CMD_GET_PASSKEY: refused (0x01) over TCP and below ESP firmware 1.0.4.
// - CMD_PASSKEY with 4 bytes: sets it (0x0A for values above 999999 and for the factory
//   passkey 482960); without payload: draws one and replies with it. Either clears the
//   factory-passkey bit (GET_STATUS byte 0 bit 4).
// - CMD_FACTORY_RESET: default name, WiFi mode, a new random passkey and passphrase, every
//   channel closed. Over TCP the link is then closed, after the answer, as the access point
//   restarts; a serial link stays open.
// - Received messages pass the channel's filters (vehicle.hpp: passes_filters); a channel
//   without filters lets everything through. Scripted frames, emit() and floods bypass them.
//
// Where events go: a response goes to the link its request came on, together with everything
// the request caused (transmit report, vehicle answers). Other frames (periodic answers,
// emit(), floods) go to the link that connected their channel when it is still open, else to
// the newest open link; with no link open they are dropped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "commands.hpp"
#include "frame.hpp"
#include "script.hpp"
#include "unit_state.hpp"
#include "vehicle.hpp"
#include "wire.hpp"

namespace zorvik::sim {

using Clock = std::chrono::steady_clock;

// One request frame as the unit received it.
struct RequestRecord {
    std::uint8_t command = 0;
    std::uint8_t channel = 0;
    std::uint16_t seq = 0;
    std::vector<std::uint8_t> payload;
    LinkKind link = LinkKind::Tcp;
    std::uint64_t link_number = 0;  // 1 for the first link opened, 2 for the next, ...
};

// A stream of 0xE0 events on one channel, for load and loss tests.
struct FloodOptions {
    std::uint8_t channel = 1;
    std::vector<std::uint8_t> data{0x00, 0x00, 0x07, 0xE8, 0x03, 0x41, 0x0C, 0x0C,
                                   0x80, 0x00, 0x00, 0x00};
    bool ext_id = false;
    double frames_per_second = 0;  // 0: as fast as the link takes them
    std::uint64_t count = 0;       // stop after this many frames; 0: until stop_flood()
    bool numbered = false;         // bytes 4..7 of the data carry the frame's index (u32 LE)
};

class SimCore {
public:
    explicit SimCore(UnitState initial = {});
    ~SimCore();
    SimCore(const SimCore&) = delete;
    SimCore& operator=(const SimCore&) = delete;

    // ---- The unit's state ---------------------------------------------------------------
    UnitState state() const;
    // Runs `change` on the live state under the simulator's lock (do not call back into the
    // simulator from it). Example: sim.update([](UnitState& u) { u.mode = Mode::Usb; });
    void update(const std::function<void(UnitState&)>& change);

    // ---- Scripting (script.hpp has the rule builder and its examples) -------------------
    // A rule for the next request(s) with this command byte; it takes effect at the end of the
    // statement: sim.script(cmd::PING).no_answer();
    RuleBuilder script(std::uint8_t command);
    void clear_rules();
    std::size_t pending_rules() const;  // rules not used up yet

    // ---- Frames now, outside any answer -------------------------------------------------
    // Each returns false when no link was open to take it.
    bool emit(const FrameSpec& frame);
    bool emit_raw(std::vector<std::uint8_t> bytes);
    bool emit_event(std::uint8_t channel, std::uint8_t code, std::uint16_t seq,
                    std::vector<std::uint8_t> payload);
    bool emit_rx(std::uint8_t channel, std::vector<std::uint8_t> data, bool ext_id = false);
    bool emit_loss(std::uint8_t channel, std::uint16_t lost, bool fifo_overrun = false);
    bool emit_abandoned(std::uint8_t channel, std::uint8_t code, std::uint8_t pair_index);
    bool emit_bus_fault(std::uint8_t channel, std::uint8_t kind, std::uint8_t value1,
                        std::uint8_t value2);
    bool emit_bus_fault_cleared(std::uint8_t channel, std::uint8_t kind);
    bool emit_tx_report(std::uint8_t channel, std::uint16_t tag, std::uint8_t status);

    // ---- Flood -------------------------------------------------------------------------
    // Starts (or replaces) the flood; frames go out between answers, which keep priority.
    void start_flood(FloodOptions options);
    void stop_flood();
    bool flooding() const;           // false once stopped or `count` frames were sent
    std::uint64_t flood_sent() const;  // frames of the latest flood handed to the link

    // ---- What the host did ---------------------------------------------------------------
    std::vector<RequestRecord> requests() const;  // oldest first
    void clear_requests();
    // Waits until at least `count` requests with this command have arrived (counting those
    // already recorded); false on time-out.
    bool wait_for_request(std::uint8_t command, std::chrono::milliseconds timeout,
                          std::size_t count = 1) const;
    // Messages that went out on the virtual bus (writes and periodic messages), oldest first;
    // the newest 10000 are kept.
    std::vector<BusMessage> bus_traffic() const;
    void clear_bus_traffic();

    // ---- Links ---------------------------------------------------------------------------
    // Drops every open link at once (what the host sees as the unit closing the
    // connection); queued output is discarded. Servers keep accepting new links.
    void close_link();
    // While paused the servers read nothing from the host, as a unit whose firmware hangs:
    // the host's writes back up and finally block. Resuming reads what waited.
    void pause_reading(bool paused);
    bool link_open() const;
    std::uint64_t links_opened() const;
    bool wait_for_link(std::chrono::milliseconds timeout) const;

    // ---- For servers -----------------------------------------------------------------------
    // One open byte stream to a host (the SimCore must outlive it). The server feeds it what it reads and writes what it
    // takes; `wake` is called (possibly from another thread, with the simulator's lock held:
    // keep it short and non-blocking) when new output may be due.
    class Link {
    public:
        ~Link();  // the stream is gone; its queued output is dropped
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

        void receive(std::span<const std::uint8_t> bytes);
        // Appends the output due now, stopping once `out` holds about `max_bytes`.
        void take_output(std::vector<std::uint8_t>& out, std::size_t max_bytes);
        // The link must be closed, after the bytes already taken have been written.
        bool close_requested() const;
        // The server must not read from the host for now (SimCore::pause_reading).
        bool reading_paused() const;
        // When take_output may next have something; Clock::time_point::max() when nothing is
        // scheduled. Never earlier than now is needed: a past value means "now".
        Clock::time_point next_due() const;
        LinkKind kind() const { return kind_; }

    private:
        friend class SimCore;
        Link(SimCore& core, std::uint64_t number, LinkKind kind)
            : core_(core), number_(number), kind_(kind) {}
        SimCore& core_;
        std::uint64_t number_;
        LinkKind kind_;
    };
    std::unique_ptr<Link> open_link(LinkKind kind, std::function<void()> wake);

private:
    friend class RuleBuilder;
    struct OutItem {
        std::vector<std::uint8_t> bytes;
        bool close = false;
    };
    struct LinkState {
        std::uint64_t number = 0;
        LinkKind kind = LinkKind::Tcp;
        FrameDecoder decoder;
        std::map<std::pair<Clock::time_point, std::uint64_t>, OutItem> queue;
        bool close_requested = false;
        std::function<void()> wake;
    };
    struct FloodState {
        FloodOptions options;
        Clock::time_point started;
        std::vector<std::uint8_t> frame;  // encoded once when not numbered
        bool active = false;
    };

    void install(Rule rule);
    void handle_request(LinkState& link, const Frame& request, Clock::time_point now);
    std::optional<Rule> take_rule(std::uint8_t command, std::uint8_t channel);
    void enqueue(LinkState& link, Clock::time_point due, std::vector<std::uint8_t> bytes,
                 bool close = false);
    void enqueue_extras(LinkState& link, Clock::time_point due, const std::vector<Extra>& extras,
                        std::uint16_t seq);
    // The bus side of a transmitted message: recorded, looped back, answered by the vehicle.
    void transmit(const BusMessage& msg, LinkState* link, Clock::time_point due);
    void deliver_rx(std::uint8_t channel, const RxMessage& msg, LinkState* link,
                    Clock::time_point due);
    LinkState* route(std::uint8_t channel);
    void advance(Clock::time_point now);
    void take_flood(LinkState& link, std::vector<std::uint8_t>& out, std::size_t max_bytes,
                    Clock::time_point now);
    Clock::time_point flood_due(const LinkState& link, Clock::time_point now) const;
    void detach(std::uint64_t number);

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    UnitState unit_;
    SecretSource secrets_;
    std::vector<Rule> rules_;
    std::vector<RequestRecord> requests_;
    std::deque<BusMessage> bus_;
    std::map<std::uint64_t, LinkState> links_;
    std::map<std::uint8_t, std::uint64_t> channel_owner_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, Clock::time_point> periodic_due_;
    FloodState flood_;
    std::uint64_t flood_sent_ = 0;
    std::uint64_t links_opened_ = 0;
    std::uint64_t out_order_ = 0;
    bool reading_paused_ = false;
    LinkState* serving_ = nullptr;  // the link whose server thread holds the lock, if any
};

}  // namespace zorvik::sim
