// The library against a damaged or hostile interface and a busy host: every call comes back
// within its time-out, a cut-short frame costs no more than the call in flight, a close is not
// held by what the interface sends, and nothing is lost without a word.
#include <atomic>
#include <cstring>
#include <thread>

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

// The interface sends the first 112 bytes of a receive event whose header claims more, then
// answers normally: the answer is still heard.
TEST_F(LinkFaults, CutShortFrameCostsNoMoreThanTheCallInFlight) {
    for (std::uint32_t claimed : {4128u, 65536u}) {
        SCOPED_TRACE(claimed);
        SimUnit& u = unit();
        const u32 device = open_ok(u.tcp_target());
        Bytes cut = *encode_frame(FrameType::Event, 0, 1, 0xE0, Bytes(claimed, 0x11));
        cut.resize(112);
        u.core.script(cmd::READ_VBATT).before_raw(cut);
        std::uint8_t volts[4] = {};
        const auto start = Clock::now();
        EXPECT_EQ(api().PassThruIoctl(device, READ_VBATT, nullptr, volts), STATUS_NOERROR) << last_error();
        EXPECT_LT(ms_since(start), 1000);
        ASSERT_TRUE(u.core.emit_raw(cut));
        EXPECT_EQ(api().PassThruIoctl(device, READ_VBATT, nullptr, volts), STATUS_NOERROR) << last_error();
        EXPECT_EQ(close(device), STATUS_NOERROR);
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
