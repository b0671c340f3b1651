// The library against a damaged or hostile interface and a busy host: every call comes back
// within its time-out, a cut-short frame costs no more than the call in flight, a close is not
// held by what the interface sends, and nothing is lost without a word.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hostile_frames.hpp"
#include "script.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace frames = sim::frames;
namespace proto = sim::protocol;

PASSTHRU_MSG can_message() {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = proto::CAN;
    m.DataSize = 8;
    const std::uint8_t data[8] = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x0C, 0x00};
    std::memcpy(m.Data, data, sizeof data);
    return m;
}

class LinkFaults : public Session {
protected:
    struct Opened {
        SimUnit* unit;
        u32 device;
        u32 channel;
    };
    Opened open_channel(u32 protocol = proto::ISO15765) {
        SimUnit& u = unit();
        const u32 device = open_ok(u.tcp_target());
        const u32 channel = connect_ok(device, protocol);
        return {&u, device, channel};
    }

    Status read(u32 channel, u32 timeout, u32* count = nullptr) {
        PASSTHRU_MSG msgs[4];
        u32 n = 4;
        const Status s = api().PassThruReadMsgs(channel, msgs, &n, timeout);
        if (count != nullptr) *count = n;
        return s;
    }
};

TEST_F(LinkFaults, CrcBombLeavesEveryReadOnTime) {
    Opened o = open_channel();
    ASSERT_TRUE(o.unit->core.emit_raw(test::crc_bomb()));
    long long worst = 0;
    for (u32 timeout : {100u, 100u, 0u, 100u, 100u, 0u, 100u, 100u}) {
        const auto start = Clock::now();
        (void)read(o.channel, timeout);
        worst = std::max(worst, ms_since(start));
    }
    RecordProperty("worst_read_ms", static_cast<int>(worst));
    // One slice over the time-out at most; bounded generously for loaded machines.
    EXPECT_LT(worst, 1000) << "the slowest read took " << worst << " ms";
}

TEST_F(LinkFaults, CrcBombDoesNotHoldACloseOrTheCallInFlight) {
    Opened o = open_channel();
    const auto origin = Clock::now();
    std::atomic<long long> close_at{-1}, first_return{-1};
    std::thread reader([&] {
        for (;;) {
            const Status s = read(o.channel, 3000);
            const long long now = ms_since(origin);
            if (close_at.load() >= 0 && first_return.load() < 0) first_return = now;
            if (s == ERR_INVALID_CHANNEL_ID || now > 20000) break;
        }
    });
    ASSERT_TRUE(o.unit->core.emit_raw(test::crc_bomb()));
    std::this_thread::sleep_for(300ms);  // the block is in and being worked through
    close_at = ms_since(origin);
    const auto start = Clock::now();
    EXPECT_EQ(close(o.device), STATUS_NOERROR);
    const long long close_ms = ms_since(start);
    reader.join();
    RecordProperty("call_in_flight_ended_ms", static_cast<int>(first_return.load() - close_at.load()));
    RecordProperty("close_ms", static_cast<int>(close_ms));
    // The call in flight sees the flag within about one slice; bounded generously.
    EXPECT_LT(first_return.load() - close_at.load(), 500);
    // The sweep's DISCONNECT may wait out the one-second budget behind the block.
    EXPECT_LT(close_ms, 2500);
}

// The interface stops reading the serial port while the host writes: once the port's buffers
// are full a write blocks. A close from another thread ends that write at once and spends on its
// DISCONNECTs no more than its one-second budget.
TEST_F(LinkFaults, CloseOfASerialLinkTheInterfaceStoppedReading) {
    SimUnit& u = unit(true);
    const u32 device = open_ok(u.pty_target());
    u32 channels[3];
    for (u32& ch : channels) ch = connect_ok(device);
    u.core.pause_reading(true);

    const auto origin = Clock::now();
    std::atomic<long long> call_started{-1}, close_at{-1}, first_return{-1};
    std::thread writer([&] {
        PASSTHRU_MSG m;
        std::memset(&m, 0, sizeof m);
        m.ProtocolID = proto::ISO15765;
        m.DataSize = 4099;
        m.Data[2] = 0x07;
        m.Data[3] = 0xE0;
        for (;;) {
            u32 n = 1;
            call_started = ms_since(origin);
            const Status s = api().PassThruWriteMsgs(channels[0], &m, &n, 0);
            const long long now = ms_since(origin);
            if (close_at.load() >= 0 && first_return.load() < 0) first_return = now;
            if (s == ERR_INVALID_CHANNEL_ID || now > 30000) break;
        }
    });
    // Each write waits 50 ms for its answer; once one has been in flight far longer, its send
    // is blocked.
    while (ms_since(origin) < 20000 && ms_since(origin) - call_started.load() < 300) std::this_thread::sleep_for(5ms);
    close_at = ms_since(origin);
    const auto start = Clock::now();
    EXPECT_EQ(close(device), STATUS_NOERROR);
    const long long close_ms = ms_since(start);
    writer.join();
    u.core.pause_reading(false);
    RecordProperty("call_in_flight_ended_ms", static_cast<int>(first_return.load() - close_at.load()));
    RecordProperty("close_ms", static_cast<int>(close_ms));
    RecordProperty("blocked_after_ms", static_cast<int>(close_at.load()));
    EXPECT_LT(close_at.load(), 20000) << "the writes never blocked";
    EXPECT_LT(first_return.load() - close_at.load(), 500);
    EXPECT_LT(close_ms, 1700);
}

// What a read says of a message lost on the way, with no queue overflowing.
constexpr char LOST[] = "messages were lost before they could be delivered";

// How long the library holds frames behind a head that may have been cut short, once the link
// is silent.
long long hold_ms(bool pty) {
    return (pty ? FrameDecoder::SERIAL_HOLD : FrameDecoder::TCP_HOLD).count();
}

// How the interface puts a long frame on the link: in one write, or in three pieces with pauses
// that add up to well under the time the decoder waits for a frame to complete.
enum class Send { Whole, Pieces };

void send(SimUnit& u, const Bytes& bytes, Send how) {
    if (how == Send::Whole) {
        EXPECT_TRUE(u.core.emit_raw(bytes));
        return;
    }
    const std::size_t cuts[] = {0, 1000, 2500, bytes.size()};
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
        if (i > 0) std::this_thread::sleep_for(75ms);
        EXPECT_TRUE(u.core.emit_raw(Bytes(bytes.begin() + cuts[i], bytes.begin() + cuts[i + 1])));
    }
}

// The data of a long ISO 15765 message with `inner` (the bytes of a valid frame) among them.
Bytes data_holding(const Bytes& inner, std::size_t size) {
    Bytes data(size, 0x33);
    data[0] = 0x00;
    data[1] = 0x00;
    data[2] = 0x07;
    data[3] = 0xE8;
    std::copy(inner.begin(), inner.end(), data.begin() + 16);
    return data;
}

Bytes rx_event(std::uint8_t channel, const Bytes& data, bool damaged = false) {
    Bytes frame = *encode_frame(FrameType::Event, 0, channel, 0xE0, data);
    if (damaged) frame.back() ^= 1;
    return frame;
}

// The message's data, its size first (long data make a poor failure message).
void expect_data(const PASSTHRU_MSG& m, const Bytes& data) {
    ASSERT_EQ(m.DataSize, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), m.Data));
}

struct LinkCase {
    const char* name;
    bool pty;
    Send how;
};
constexpr LinkCase LINK_CASES[] = {
    {"TCP, one write", false, Send::Whole},
    {"TCP, in pieces", false, Send::Pieces},
    {"pty, one write", true, Send::Whole},
    {"pty, in pieces", true, Send::Pieces},
};

// A long message whose data hold a valid Response with the pending request's number: the bytes
// are vehicle data, so the request gets the interface's own answer and the message comes whole.
TEST_F(LinkFaults, ResponseInsideALongMessageStaysData) {
    for (const LinkCase& c : LINK_CASES) {
        SCOPED_TRACE(c.name);
        SimUnit& u = unit(c.pty);
        const u32 device = open_ok(c.pty ? u.pty_target() : u.tcp_target());
        const u32 channel = connect_ok(device);
        const std::uint8_t device_channel = u.core.state().channels.rbegin()->first;
        u.core.script(cmd::READ_VBATT).no_answer();
        Status status = 0;
        u32 volts = 0;
        std::thread host([&] { status = api().PassThruIoctl(device, READ_VBATT, nullptr, &volts); });
        ASSERT_TRUE(u.core.wait_for_request(cmd::READ_VBATT, 2s));
        const std::uint16_t seq = u.requests(cmd::READ_VBATT).back().seq;
        const Bytes forged = sim::encode_spec(frames::response(0, {0xD0, 0xBA, 0xD0, 0xBA}, seq), 0);
        const Bytes real = sim::encode_spec(frames::response(0, {0x38, 0x31, 0, 0}, seq), 0);  // 12600 mV
        const Bytes data = data_holding(forged, 4000);
        Bytes stream = rx_event(device_channel, data);
        stream.insert(stream.end(), real.begin(), real.end());
        send(u, stream, c.how);
        host.join();
        EXPECT_EQ(status, STATUS_NOERROR) << last_error();
        EXPECT_EQ(volts, 12600u);

        PASSTHRU_MSG msgs[4];
        u32 n = 4;
        EXPECT_EQ(api().PassThruReadMsgs(channel, msgs, &n, 1000), STATUS_NOERROR) << last_error();
        ASSERT_EQ(n, 1u);
        expect_data(msgs[0], data);
        EXPECT_EQ(read(channel, 0), ERR_BUFFER_EMPTY);
        EXPECT_EQ(close(device), STATUS_NOERROR);
    }
}

// A long message whose data hold a valid receive event or loss report for the same channel:
// one message comes, whole, and no loss is reported.
TEST_F(LinkFaults, EventInsideALongMessageStaysData) {
    struct Inner {
        const char* name;
        std::uint8_t code;
        Bytes payload;
    };
    const Inner inners[] = {
        {"receive event", 0xE0, {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6}},
        {"loss report", 0xE4, {4, 5, 0, 0}},
    };
    for (const Inner& inner : inners) {
        for (const LinkCase& c : LINK_CASES) {
            SCOPED_TRACE(std::string(inner.name) + ", " + c.name);
            SimUnit& u = unit(c.pty);
            const u32 device = open_ok(c.pty ? u.pty_target() : u.tcp_target());
            const u32 channel = connect_ok(device);
            const std::uint8_t device_channel = u.core.state().channels.rbegin()->first;
            const Bytes forged = *encode_frame(FrameType::Event, 0, device_channel, inner.code, inner.payload);
            const Bytes data = data_holding(forged, 4128);
            std::thread interface([&] {
                std::this_thread::sleep_for(30ms);
                send(u, rx_event(device_channel, data), c.how);
            });
            PASSTHRU_MSG msgs[4];
            u32 n = 4;
            const Status status = api().PassThruReadMsgs(channel, msgs, &n, 3000);
            interface.join();
            EXPECT_EQ(status, STATUS_NOERROR) << last_error();
            ASSERT_EQ(n, 1u);
            expect_data(msgs[0], data);
            EXPECT_EQ(read(channel, 300), ERR_BUFFER_EMPTY) << last_error();
            EXPECT_EQ(close(device), STATUS_NOERROR);
        }
    }
}

// Frames behind a head that turns out not to be one still come out: behind a frame cut short
// (its header claims more than ever comes) once the decoder stops waiting for it, and behind a
// long frame that fails its CRC as soon as it is complete. A head given up was a message: the
// read says one was lost. Then the link works as before.
TEST_F(LinkFaults, FramesBehindAHeadThatIsNoFrameComeOut) {
    struct Case {
        const char* name;
        std::uint32_t claimed;  // cut short to 112 bytes; 0: a whole 4128-byte frame, CRC damaged
    };
    const Case cases[] = {{"cut_4128", 4128}, {"cut_65536", 65536}, {"bad_crc", 0}};
    for (const Case& k : cases) {
        for (bool pty : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (pty ? ", pty" : ", TCP"));
            SimUnit& u = unit(pty);
            const u32 device = open_ok(pty ? u.pty_target() : u.tcp_target());
            const u32 channel = connect_ok(device);
            const std::uint8_t device_channel = u.core.state().channels.rbegin()->first;
            const Bytes message{0x00, 0x00, 0x07, 0xE8, 0x02, 0x3E, 0x00};
            const Bytes behind = rx_event(device_channel, message);
            Bytes stream;
            if (k.claimed > 0) {
                stream = rx_event(device_channel, Bytes(k.claimed, 0x11));
                stream.resize(112);
                stream.insert(stream.end(), behind.begin(), behind.end());
            } else {
                stream = rx_event(device_channel, data_holding(behind, 4128), true);
            }
            ASSERT_TRUE(u.core.emit_raw(stream));
            PASSTHRU_MSG msgs[4];
            u32 n = 4;
            const auto start = Clock::now();
            EXPECT_EQ(api().PassThruReadMsgs(channel, msgs, &n, 6000), k.claimed > 0 ? ERR_BUFFER_OVERFLOW : STATUS_NOERROR)
                << last_error();
            if (k.claimed > 0) {
                EXPECT_EQ(last_error(), LOST);
            }
            const long long took = ms_since(start);
            RecordProperty(fmt::format("{}_{}_ms", k.name, pty ? "pty" : "tcp"), static_cast<int>(took));
            ASSERT_EQ(n, 1u);
            expect_data(msgs[0], message);
            // The decoder waits out the link's silence for a frame to complete; bounded generously.
            EXPECT_LT(took, hold_ms(pty) + 2000);
            std::uint8_t volts[4] = {};
            EXPECT_EQ(api().PassThruIoctl(device, READ_VBATT, nullptr, volts), STATUS_NOERROR) << last_error();
            EXPECT_EQ(close(device), STATUS_NOERROR);
        }
    }
}

// Hostile streams over TCP and a pty, each with what a host polling PassThruReadMsgs(Timeout 0)
// every 100 ms must get from it: the messages, whole and in order, a loss reported only for
// heads cut short, and all of them within the bound; then the link answers as before.
TEST_F(LinkFaults, HostileStreamsGiveWhatTheyMust) {
    struct Part {
        long long delay_ms;  // before this part is sent
        Bytes bytes;
    };
    struct Case {
        const char* name;
        long long first_poll_ms;  // the host's first look, after the first part was sent
        std::function<std::vector<Part>(std::uint8_t channel, bool pty)> stream;
        std::function<std::vector<Bytes>()> messages;
        std::function<long long(bool pty)> within_ms;  // the last message by then
        bool heads_lost = false;  // heads cut short in it: their loss is reported
    };
    const auto long_data = [] {
        const Bytes forged = *encode_frame(FrameType::Event, 0, 0, 0xE0, Bytes{0x00, 0x00, 0x07, 0xE8, 0xBA, 0xD0});
        return data_holding(forged, 4128);
    };
    const auto small = [](std::uint8_t i) { return Bytes{0x00, 0x00, 0x07, 0xE8, i, 2, 3, 4}; };
    const auto chain = [&](std::size_t pairs) {
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < pairs; ++i) out.push_back(small(static_cast<std::uint8_t>(i)));
        return out;
    };
    const Bytes behind_bomb{0x00, 0x00, 0x07, 0xE8, 9, 9};
    const Case cases[] = {
        {"long message holding a frame, read 1.5 s late", 1500,
         [&](std::uint8_t ch, bool) { return std::vector<Part>{{0, rx_event(ch, long_data())}}; },
         [&] { return std::vector<Bytes>{long_data()}; }, [](bool) { return 3000LL; }},
        {"long message holding a frame, stalled mid-way", 0,
         [&](std::uint8_t ch, bool pty) {
             const Bytes whole = rx_event(ch, long_data());
             // Within the hold: 1.6 s on TCP, more than WiFi stalls; 0.6 s on serial.
             return std::vector<Part>{{0, Bytes(whole.begin(), whole.begin() + 1500)},
                                      {pty ? 600 : 1600, Bytes(whole.begin() + 1500, whole.end())}};
         },
         [&] { return std::vector<Bytes>{long_data()}; }, [](bool) { return 3500LL; }},
        {"20 heads cut short, each with a frame behind", 0,
         [](std::uint8_t ch, bool) { return std::vector<Part>{{0, test::cut_head_chain(20, ch)}}; },
         [&] { return chain(20); }, [](bool pty) { return hold_ms(pty) + 2500; }, true},
        {"140 heads cut short inside a long message's data", 0,
         [](std::uint8_t ch, bool) {
             Bytes data = test::cut_head_chain(140, ch);
             data.insert(data.begin(), {0x00, 0x00, 0x07, 0xE8});
             Bytes frame = rx_event(ch, data);
             frame.back() ^= 1;  // the message itself is damaged: what it held comes out
             return std::vector<Part>{{0, frame}};
         },
         [&] { return chain(140); }, [](bool pty) { return hold_ms(pty) + 2500; }, true},
        {"1300 stubs of heads before a 43 KB bomb", 0,
         [](std::uint8_t ch, bool) { return std::vector<Part>{{0, test::heads_before_a_bomb(1300, 43000, ch)}}; },
         [&] { return std::vector<Bytes>{behind_bomb}; }, [](bool pty) { return hold_ms(pty) + 2500; }, true},
        {"CRC bomb, then a message", 0,
         [&](std::uint8_t ch, bool) {
             return std::vector<Part>{{0, test::crc_bomb()}, {0, rx_event(ch, behind_bomb)}};
         },
         [&] { return std::vector<Bytes>{behind_bomb}; }, [](bool) { return 2000LL; }},
    };
    for (const Case& c : cases) {
        for (bool pty : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (pty ? ", pty" : ", TCP"));
            SimUnit& u = unit(pty);
            const u32 device = open_ok(pty ? u.pty_target() : u.tcp_target());
            const u32 channel = connect_ok(device);
            const std::uint8_t device_channel = u.core.state().channels.rbegin()->first;
            const std::vector<Bytes> expected = c.messages();
            const std::vector<Part> parts = c.stream(device_channel, pty);
            const auto start = Clock::now();
            std::thread interface([&] {
                for (const Part& p : parts) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
                    EXPECT_TRUE(u.core.emit_raw(p.bytes));
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(c.first_poll_ms));
            std::vector<Bytes> got;
            long long last_ms = -1;
            int losses = 0;
            std::vector<PASSTHRU_MSG> msgs(200);
            while (got.size() < expected.size() && ms_since(start) < 12000) {
                u32 n = static_cast<u32>(msgs.size());
                const Status s = api().PassThruReadMsgs(channel, msgs.data(), &n, 0);
                if (s == ERR_BUFFER_OVERFLOW) {
                    EXPECT_EQ(last_error(), LOST);
                    ++losses;
                } else {
                    ASSERT_TRUE(s == STATUS_NOERROR || s == ERR_BUFFER_EMPTY) << s << ": " << last_error();
                }
                for (u32 i = 0; i < n; ++i) got.emplace_back(msgs[i].Data, msgs[i].Data + msgs[i].DataSize);
                if (n > 0) last_ms = ms_since(start);
                std::this_thread::sleep_for(100ms);
            }
            interface.join();
            RecordProperty(fmt::format("{}{}_ms", c.name, pty ? " pty" : " tcp"), static_cast<int>(last_ms));
            EXPECT_EQ(got, expected);
            EXPECT_LT(last_ms, c.within_ms(pty));
            if (c.heads_lost) {
                EXPECT_GT(losses, 0);
            } else {
                EXPECT_EQ(losses, 0);
            }
            EXPECT_EQ(read(channel, 300), ERR_BUFFER_EMPTY) << last_error();
            u32 volts = 0;
            EXPECT_EQ(api().PassThruIoctl(device, READ_VBATT, nullptr, &volts), STATUS_NOERROR) << last_error();
            EXPECT_EQ(close(device), STATUS_NOERROR);
        }
    }
}

// What the interface sends behind its answer to CLEAR_RX_BUFFER came after the clear.
TEST_F(LinkFaults, MessageBehindTheClearAnswerIsKept) {
    Opened o = open_channel(proto::CAN);
    const std::uint8_t device_channel = o.unit->core.state().channels.rbegin()->first;
    const Bytes before{0x00, 0x00, 0x07, 0xE8, 0x01};
    const Bytes behind{0x00, 0x00, 0x07, 0xE8, 0x02};
    ASSERT_TRUE(o.unit->core.emit(frames::rx_message(device_channel, before)));
    std::this_thread::sleep_for(100ms);
    u32 vbatt = 0;
    ASSERT_EQ(api().PassThruIoctl(o.device, READ_VBATT, nullptr, &vbatt), STATUS_NOERROR);  // reads it in
    o.unit->core.script(cmd::CLEAR_RX_BUFFER).after(frames::rx_message(device_channel, behind));
    ASSERT_EQ(api().PassThruIoctl(o.channel, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();

    PASSTHRU_MSG msgs[4];
    u32 n = 4;
    ASSERT_EQ(api().PassThruReadMsgs(o.channel, msgs, &n, 500), STATUS_NOERROR) << last_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(Bytes(msgs[0].Data, msgs[0].Data + msgs[0].DataSize), behind);
}

TEST_F(LinkFaults, LinkClosedDuringTheSweepFailsTheOpen) {
    SimUnit& u = unit();
    u.core.script(cmd::DISCONNECT).on_channel(2).close_link();
    OpenResult r = open(u.tcp_target());
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, "link error: the device closed the connection");
    EXPECT_EQ(r.id, 0xDEADBEEFu);  // written only on success
    // The open registered nothing: the next one gets the next number and works.
    const u32 next = open_ok(u.tcp_target());
    EXPECT_NE(next, 0u);
}

// Most hosts read on one thread and write on another. The writer waits for the reader's call
// in progress, not for a run of them.
TEST_F(LinkFaults, WriterWaitsForAtMostTheReaderCallAhead) {
    Opened o = open_channel(proto::CAN);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)read(o.channel, 100);
    });
    std::this_thread::sleep_for(50ms);
    long long worst = 0;
    for (int i = 0; i < 20; ++i) {
        PASSTHRU_MSG m = can_message();
        u32 n = 1;
        const auto start = Clock::now();
        EXPECT_EQ(api().PassThruWriteMsgs(o.channel, &m, &n, 100), STATUS_NOERROR) << last_error();
        worst = std::max(worst, ms_since(start));
    }
    stop = true;
    reader.join();
    RecordProperty("worst_write_ms", static_cast<int>(worst));
    // One reader call (100 ms) and the write itself; bounded generously for loaded machines.
    EXPECT_LT(worst, 700) << "the slowest write took " << worst << " ms";
}

}  // namespace
}  // namespace zorvik::itest
