// Where received bytes wait while the host has not read them: in the operating system, so that
// a host reading in a tight loop or polling from a timer gets every message of a flood, in
// order and with no loss reported, over TCP and over a pty; and a long backlog read late comes
// out whole, with nothing forged out of its data.
#include <cstring>
#include <thread>

#include "script.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace proto = sim::protocol;

// What the reads of a numbered flood gave: how many came, in order or not, and losses reported.
struct Tally {
    u32 next = 0;
    u32 out_of_order = 0;
    u32 overflows = 0;

    void take(Status status, const std::vector<PASSTHRU_MSG>& slots, u32 n) {
        if (status == ERR_BUFFER_OVERFLOW) ++overflows;
        for (u32 i = 0; i < n; ++i) {
            const u32 index = get_u32(std::span<const std::uint8_t>(slots[i].Data, 8), 4);
            if (index != next) ++out_of_order;
            next = index + 1;
        }
    }
};

class ReceiveFlow : public Session {
protected:
    struct Opened {
        SimUnit* unit;
        u32 device;
        u32 channel;
        std::uint8_t device_channel;
    };
    Opened open_can(bool pty) {
        SimUnit& u = unit(pty);
        const u32 device = open_ok(pty ? u.pty_target() : u.tcp_target());
        const u32 channel = connect_ok(device, proto::CAN);
        return {&u, device, channel, u.core.state().channels.rbegin()->first};
    }
    static sim::FloodOptions numbered_flood(std::uint8_t channel, std::uint64_t count, double per_second) {
        sim::FloodOptions flood;
        flood.channel = channel;
        flood.numbered = true;
        flood.count = count;
        flood.frames_per_second = per_second;
        flood.data = {0x00, 0x00, 0x07, 0xE8, 0, 0, 0, 0, 0x41, 0x0C, 0x0C, 0x80};
        return flood;
    }
    void read_into(Tally& tally, u32 channel, std::vector<PASSTHRU_MSG>& slots, u32 timeout) {
        u32 n = static_cast<u32>(slots.size());
        const Status s = api().PassThruReadMsgs(channel, slots.data(), &n, timeout);
        ASSERT_TRUE(s == STATUS_NOERROR || s == ERR_BUFFER_EMPTY || s == ERR_BUFFER_OVERFLOW) << last_error();
        tally.take(s, slots, n);
    }
    // The flood stopped, then every frame counted: all read, in order, no loss reported.
    static void expect_every_frame(const Opened& o, const Tally& tally, u32 frames) {
        o.unit->core.stop_flood();
        EXPECT_EQ(tally.next, frames);
        EXPECT_EQ(tally.out_of_order, 0u);
        EXPECT_EQ(tally.overflows, 0u);
    }
};

// A host reading in a tight loop while the interface sends 100,000 frames as fast as the link
// takes them: every one read, in order, and no overflow reported.
TEST_F(ReceiveFlow, TightLoopReadsEveryFrameOfAFlood) {
    constexpr u32 FRAMES = 100000;
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "TCP");
        Opened o = open_can(pty);
        o.unit->core.start_flood(numbered_flood(o.device_channel, FRAMES, 0));
        std::vector<PASSTHRU_MSG> slots(64);
        Tally tally;
        const auto start = Clock::now();
        while (tally.next < FRAMES && ms_since(start) < 120000) {
            ASSERT_NO_FATAL_FAILURE(read_into(tally, o.channel, slots, 100));
        }
        expect_every_frame(o, tally, FRAMES);
        EXPECT_EQ(close(o.device), STATUS_NOERROR);
    }
}

// A host polling PassThruReadMsgs(Timeout 0) from a timer against 4,000 frames a second: every
// 100 ms with one pause of 500 ms, or every 200 ms, with 5,000 slots. Nothing is lost, and once
// the flood ends the next poll or two take the rest.
TEST_F(ReceiveFlow, PollingHostLosesNothing) {
    struct Case {
        const char* name;
        bool pty;
        int period_ms;
        int pause_at;  // the poll before which the host pauses 500 ms; -1: never
    };
    const Case cases[] = {
        {"TCP, every 100 ms, one pause", false, 100, 15},
        {"pty, every 100 ms, one pause", true, 100, 15},
        {"TCP, every 200 ms", false, 200, -1},
        {"pty, every 200 ms", true, 200, -1},
    };
    constexpr u32 FRAMES = 12000;  // three seconds of it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o = open_can(c.pty);
        std::vector<PASSTHRU_MSG> slots(5000);
        Tally tally;
        const auto start = Clock::now();
        o.unit->core.start_flood(numbered_flood(o.device_channel, FRAMES, 4000));
        auto next = start;
        for (int poll = 0; tally.next < FRAMES && ms_since(start) < 20000; ++poll) {
            next += std::chrono::milliseconds(c.period_ms);
            if (poll == c.pause_at) next += 500ms;
            std::this_thread::sleep_until(next);
            ASSERT_NO_FATAL_FAILURE(read_into(tally, o.channel, slots, 0));
        }
        expect_every_frame(o, tally, FRAMES);
        // The flood takes 3 s; a host that keeps up is done soon after, bounded generously.
        EXPECT_LT(ms_since(start), 10000);
        EXPECT_EQ(close(o.device), STATUS_NOERROR);
    }
}

// 63 long messages, then one whose data hold a valid receive event, all sent long before a host
// that polls later than the hold each time (2.5 s on TCP, 1.5 s on the pty) reads them: each
// message comes whole, nothing is forged out of the data, and no loss is reported.
TEST_F(ReceiveFlow, LongBacklogReadLateComesWhole) {
    for (bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pty" : "TCP");
        Opened o = open_can(pty);
        const auto message = [](std::uint8_t fill) {
            Bytes data(4128, fill);
            data[0] = data[1] = 0;
            data[2] = 0x07;
            data[3] = 0xE8;
            return data;
        };
        Bytes stream;
        std::vector<Bytes> sent;
        for (int i = 0; i < 63; ++i) {
            sent.push_back(message(static_cast<std::uint8_t>(i)));
            const Bytes f = *encode_frame(FrameType::Event, 0, o.device_channel, 0xE0, sent.back());
            stream.insert(stream.end(), f.begin(), f.end());
        }
        Bytes last = message(0xEE);
        const Bytes inner = *encode_frame(FrameType::Event, 0, o.device_channel, 0xE0, Bytes{0, 0, 7, 0xE8, 0xBA, 0xD0});
        std::copy(inner.begin(), inner.end(), last.begin() + 16);
        sent.push_back(last);
        const Bytes f = *encode_frame(FrameType::Event, 0, o.device_channel, 0xE0, last);
        stream.insert(stream.end(), f.begin(), f.end());
        ASSERT_TRUE(o.unit->core.emit_raw(stream));
        std::vector<PASSTHRU_MSG> slots(100);
        std::vector<Bytes> got;
        int overflows = 0;
        const auto start = Clock::now();
        const auto period = (pty ? FrameDecoder::SERIAL_HOLD : FrameDecoder::TCP_HOLD) + 500ms;
        while (got.size() < sent.size() && ms_since(start) < 40000) {
            std::this_thread::sleep_for(period);  // each poll later than the hold
            u32 n = static_cast<u32>(slots.size());
            const Status s = api().PassThruReadMsgs(o.channel, slots.data(), &n, 0);
            if (s == ERR_BUFFER_OVERFLOW) ++overflows;
            for (u32 i = 0; i < n; ++i) got.emplace_back(slots[i].Data, slots[i].Data + slots[i].DataSize);
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(overflows, 0);
        u32 n = 1;
        EXPECT_EQ(api().PassThruReadMsgs(o.channel, slots.data(), &n, 300), ERR_BUFFER_EMPTY) << last_error();
        EXPECT_EQ(close(o.device), STATUS_NOERROR);
    }
}

}  // namespace
}  // namespace zorvik::itest
