// PassThruWriteMsgs and PassThruReadMsgs through the loaded library, against the simulated
// unit over TCP loopback and, where the serial time-outs matter, over a pseudo-terminal.
#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "script.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace frames = sim::frames;
namespace proto = sim::protocol;

constexpr char BUS_OFF[] = "the device reported CAN bus-off (transmit errors 255, receive errors 12)";
constexpr char LINK_CLOSED[] = "link error: the device closed the connection";

// What PassThruGetLastError hands out of a text: its first 79 bytes.
std::string cut(const std::string& text) { return text.substr(0, 79); }

// A CAN identifier, most significant byte first, then the data.
Bytes can_data(u32 id, Bytes data = {}) {
    data.insert(data.begin(), 4, 0);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    return data;
}

// Bytes 4..7 carry the index, as a numbered flood does.
Bytes numbered(u32 index) {
    Bytes out = can_data(0x7E8);
    put_u32(out, index);
    return out;
}

PASSTHRU_MSG message(u32 protocol, const Bytes& data, u32 tx_flags = 0) {
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = tx_flags;
    m.DataSize = static_cast<u32>(data.size());
    if (!data.empty()) std::memcpy(m.Data, data.data(), std::min(data.size(), sizeof m.Data));
    return m;
}

Bytes data_of(const PASSTHRU_MSG& m) { return Bytes(m.Data, m.Data + std::min<u32>(m.DataSize, 4128)); }

struct WriteResult {
    Status status;
    u32 count;
    std::string error;
};

struct ReadResult {
    Status status;
    std::vector<PASSTHRU_MSG> msgs;   // the slots the call stored (*pNumMsgs of them)
    std::vector<PASSTHRU_MSG> slots;  // every slot as the call left it
    std::string error;
};

class Messages : public Session {
protected:
    struct Opened {
        SimUnit* unit;
        u32 device;
        u32 channel;
        std::uint8_t device_channel;
    };

    // A fresh unit, opened over TCP (or the pty) with one channel connected.
    Opened open_channel(u32 protocol, u32 flags = 0, bool serial = false) {
        SimUnit& u = unit(serial);
        const u32 device = open_ok(serial ? u.pty_target() : u.tcp_target());
        u32 channel = 0;
        EXPECT_EQ(connect(device, protocol, channel, flags, baud_of(protocol)), STATUS_NOERROR) << last_error();
        u.core.clear_requests();
        return {&u, device, channel, newest_device_channel(u)};
    }

    static u32 baud_of(u32 protocol) {
        return protocol == proto::ISO9141 || protocol == proto::ISO14230 ? 10400 : 500000;
    }
    static std::uint8_t newest_device_channel(const SimUnit& u) {
        auto channels = u.core.state().channels;
        return channels.empty() ? 0 : channels.rbegin()->first;
    }

    WriteResult write(u32 channel, std::vector<PASSTHRU_MSG>& msgs, u32 timeout) {
        u32 n = static_cast<u32>(msgs.size());
        const Status s = api().PassThruWriteMsgs(channel, msgs.data(), &n, timeout);
        return {s, n, last_error()};
    }
    WriteResult write_one(u32 channel, u32 protocol, const Bytes& data, u32 timeout) {
        std::vector<PASSTHRU_MSG> msgs{message(protocol, data)};
        return write(channel, msgs, timeout);
    }

    ReadResult read(u32 channel, u32 want, u32 timeout) {
        ReadResult r;
        r.slots.resize(want);
        std::memset(r.slots.data(), 0xAA, r.slots.size() * sizeof(PASSTHRU_MSG));
        u32 n = want;
        r.status = api().PassThruReadMsgs(channel, r.slots.data(), &n, timeout);
        r.error = last_error();
        r.msgs.assign(r.slots.begin(), r.slots.begin() + std::min(n, want));
        EXPECT_LE(n, want);
        return r;
    }

    // Puts `extras` in the library's queue: the unit sends them ahead of a write's response,
    // and the write dispatches them while it waits for it.
    void queue_ahead_of_write(const Opened& o, u32 protocol, std::vector<sim::FrameSpec> extras) {
        {
            auto rule = o.unit->core.script(cmd::WRITE);
            for (auto& f : extras) rule.before(std::move(f));
        }
        const Bytes data = protocol == proto::ISO9141 || protocol == proto::ISO14230 ? Bytes{0x01}
                                                                                      : can_data(0x123, {0x01});
        const WriteResult w = write_one(o.channel, protocol, data, 0);
        ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
    }
};

// ---- Writing --------------------------------------------------------------------------------

TEST_F(Messages, WriteArgumentsBeforeTheChannel) {
    Opened o = open_channel(proto::CAN);
    std::vector<PASSTHRU_MSG> msgs{message(proto::CAN, can_data(0x123))};
    const u32 unknown = 0xFFFFFF00u;

    api().PassThruDisconnect(unknown);  // leaves "unknown channel handle" behind
    u32 n = 0;
    EXPECT_EQ(api().PassThruWriteMsgs(unknown, msgs.data(), &n, 100), STATUS_NOERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(last_error(), "unknown channel handle");  // untouched

    n = 7;
    EXPECT_EQ(api().PassThruWriteMsgs(o.channel, nullptr, &n, 100), ERR_NULL_PARAMETER);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(last_error(), "pMsg or pNumMsgs is null");
    EXPECT_EQ(api().PassThruWriteMsgs(o.channel, msgs.data(), nullptr, 100), ERR_NULL_PARAMETER);

    n = 1;
    EXPECT_EQ(api().PassThruWriteMsgs(unknown, msgs.data(), &n, 100), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(last_error(), "unknown channel handle");
    EXPECT_TRUE(o.unit->requests(cmd::WRITE).empty());
}

// Every message is checked just before it goes; those before a refused one are out.
TEST_F(Messages, WriteRefusesAMessageAndCountsThoseBefore) {
    struct Case {
        u32 channel_protocol;
        std::vector<std::pair<u32, u32>> msgs;  // ProtocolID, DataSize
        Status status;
        u32 count;
        std::string text;
    };
    const Bytes any(5000, 0x11);
    const Case cases[] = {
        {proto::CAN, {{5, 8}, {5, 3}, {5, 8}}, ERR_INVALID_MSG, 1, "message 1: DataSize 3 is outside 4..=12 for protocol 5"},
        {proto::CAN, {{5, 13}}, ERR_INVALID_MSG, 0, "message 0: DataSize 13 is outside 4..=12 for protocol 5"},
        {proto::ISO15765, {{6, 4}, {6, 4100}}, ERR_INVALID_MSG, 1,
         "message 1: DataSize 4100 is outside 4..=4099 for protocol 6"},
        {proto::TP20, {{proto::TP20, 2}}, ERR_INVALID_MSG, 0,
         "message 0: DataSize 2 is outside 4..=4099 for protocol 32782"},
        {proto::ISO9141, {{3, 5000}}, ERR_INVALID_MSG, 0,
         "message 0 declares DataSize 5000 but PASSTHRU_MSG.Data holds 4128"},
        {proto::CAN, {{5, 4}, {5, 5}, {6, 8}}, ERR_MSG_PROTOCOL_ID, 2, "message 2 is protocol 6 on a protocol 5 channel"},
        {proto::ISO9141, {{3, 0}, {3, 4128}}, STATUS_NOERROR, 2, "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Opened o = open_channel(c.channel_protocol);
        std::vector<PASSTHRU_MSG> msgs;
        for (auto [protocol, size] : c.msgs) {
            PASSTHRU_MSG m = message(protocol, Bytes(any.begin(), any.begin() + std::min<u32>(size, 4128)));
            m.DataSize = size;
            msgs.push_back(m);
        }
        api().PassThruDisconnect(0xFFFFFF00u);
        const WriteResult w = write(o.channel, msgs, 1000);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.count, c.count);
        EXPECT_EQ(w.error, c.status == STATUS_NOERROR ? "unknown channel handle" : c.text);
        auto writes = o.unit->requests(cmd::WRITE);
        ASSERT_EQ(writes.size(), c.count);
        for (u32 i = 0; i < c.count; ++i) EXPECT_EQ(writes[i].payload.size(), 8u + c.msgs[i].second);
    }
}

// CMD_WRITE carries TxFlags, DataSize and the data, on the channel's device channel; the
// array is stepped by sizeof(PASSTHRU_MSG).
TEST_F(Messages, WritePayloadPerMessage) {
    static_assert(sizeof(PASSTHRU_MSG) == 4152);
    Opened o = open_channel(proto::ISO15765);
    std::vector<PASSTHRU_MSG> msgs{message(proto::ISO15765, can_data(0x7DF, {0x01, 0x0C}), 0x40),
                                   message(proto::ISO15765, can_data(0x123, {0xAB, 0xCD, 0xEF}), 0x12345678),
                                   message(proto::ISO15765, can_data(0x124))};
    msgs[1].RxStatus = 0xFFFFFFFF;  // ignored
    const WriteResult w = write(o.channel, msgs, 1000);
    ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
    EXPECT_EQ(w.count, 3u);
    auto writes = o.unit->requests(cmd::WRITE);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].channel, o.device_channel);
    EXPECT_EQ(writes[1].payload, (Bytes{0x78, 0x56, 0x34, 0x12, 7, 0, 0, 0, 0x00, 0x00, 0x01, 0x23, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(writes[2].payload, (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x00, 0x01, 0x24}));
    EXPECT_EQ(msgs[1].RxStatus, 0xFFFFFFFFu);  // nothing in the array is written
}

// Timeout 0: no transmit report is awaited, and only message 0 can go.
TEST_F(Messages, WriteTimeoutZeroSendsOnlyTheFirst) {
    Opened o = open_channel(proto::CAN);
    o.unit->core.script(cmd::WRITE).no_tx_report();
    std::vector<PASSTHRU_MSG> msgs{message(proto::CAN, can_data(0x100)), message(proto::CAN, can_data(0x101))};
    const auto start = Clock::now();
    const WriteResult w = write(o.channel, msgs, 0);
    EXPECT_EQ(w.status, ERR_TIMEOUT);
    EXPECT_EQ(w.count, 1u);
    EXPECT_EQ(w.error, "1 of 2 messages were written before the timeout");
    EXPECT_LT(ms_since(start), 400);  // the missing report was not waited for
    EXPECT_EQ(o.unit->requests(cmd::WRITE).size(), 1u);
}

// A transmit report with a status other than 0 for the second of three messages.
TEST_F(Messages, WriteTransmitReportStatuses) {
    struct Case {
        std::uint8_t report;
        Status status;
        std::string text;
    };
    const Case cases[] = {
        {0x09, ERR_TIMEOUT, "message 1 was not transmitted: the ECU never sent flow control (device status 0x09)"},
        {0x30, ERR_FAILED, "message 1 was not transmitted: the device gave the transmission up (device status 0x30)"},
        {0x10, ERR_BUFFER_EMPTY,
         "message 1 was not transmitted: the device gave the transmission up (device status 0x10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Opened o = open_channel(proto::ISO15765);
        o.unit->core.script(cmd::WRITE);  // message 0: as usual
        o.unit->core.script(cmd::WRITE).tx_report_status(c.report);
        std::vector<PASSTHRU_MSG> msgs(3, message(proto::ISO15765, can_data(0x123, {1, 2, 3})));
        const WriteResult w = write(o.channel, msgs, 1000);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.count, 1u);
        EXPECT_EQ(w.error, cut(c.text));
        EXPECT_EQ(o.unit->requests(cmd::WRITE).size(), 2u);
    }
}

// Over TCP a WRITE gets at least 1500 ms for its response and at least 500 ms for its report,
// whatever the Timeout; a report that comes later still leaves the message "going out", and
// being late it never satisfies the next write's wait.
TEST_F(Messages, WriteTimeFloorsOverTcp) {
    Opened o = open_channel(proto::CAN);
    auto& core = o.unit->core;
    const Bytes data = can_data(0x123, {1});

    core.script(cmd::WRITE).delay(std::chrono::milliseconds(300)).tx_report_delay(std::chrono::milliseconds(150));
    WriteResult w = write_one(o.channel, proto::CAN, data, 1);
    EXPECT_EQ(w.status, STATUS_NOERROR) << w.error;

    core.script(cmd::WRITE).tx_report_delay(std::chrono::milliseconds(1200));
    auto start = Clock::now();
    w = write_one(o.channel, proto::CAN, data, 100);
    const auto waited = ms_since(start);
    EXPECT_EQ(w.status, ERR_TIMEOUT);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.error, cut("message 0 was accepted by the device but had not been transmitted when the 100 ms "
                           "Timeout expired; it is still going out"));
    EXPECT_GE(waited, 500);
    EXPECT_LT(waited, 1150);

    // The late report of that message arrives while this write waits for its own.
    core.script(cmd::WRITE).tx_report_delay(std::chrono::milliseconds(900));
    start = Clock::now();
    w = write_one(o.channel, proto::CAN, data, 1500);
    EXPECT_EQ(w.status, STATUS_NOERROR) << w.error;
    EXPECT_GE(ms_since(start), 850);
}

// Over a serial link the floors are 50 ms for both.
TEST_F(Messages, WriteTimeFloorsOverSerial) {
    Opened o = open_channel(proto::CAN, 0, true);
    auto& core = o.unit->core;
    const Bytes data = can_data(0x123, {1});

    core.script(cmd::WRITE).delay(std::chrono::milliseconds(10)).tx_report_delay(std::chrono::milliseconds(10));
    WriteResult w = write_one(o.channel, proto::CAN, data, 1);
    EXPECT_EQ(w.status, STATUS_NOERROR) << w.error;

    core.script(cmd::WRITE).no_tx_report();
    const auto start = Clock::now();
    w = write_one(o.channel, proto::CAN, data, 1);
    EXPECT_EQ(w.status, ERR_TIMEOUT);
    EXPECT_EQ(w.error, cut("message 0 was accepted by the device but had not been transmitted when the 1 ms "
                           "Timeout expired; it is still going out"));
    EXPECT_GE(ms_since(start), 50);

    core.script(cmd::WRITE).no_answer();
    w = write_one(o.channel, proto::CAN, data, 1);
    EXPECT_EQ(w.status, ERR_TIMEOUT);
    EXPECT_EQ(w.error, "the device did not respond");
}

// A bus fault reported after the channel's last received message is appended to a refused
// WRITE and to a failed transmit report; a message received since takes it away.
TEST_F(Messages, WriteFaultSuffix) {
    Opened o = open_channel(proto::CAN);
    auto& core = o.unit->core;
    const Bytes data = can_data(0x123, {1});
    core.script(cmd::WRITE).before(frames::bus_fault(o.device_channel, 1, 255, 12)).status(7);
    WriteResult w = write_one(o.channel, proto::CAN, data, 1000);
    EXPECT_EQ(w.status, ERR_FAILED);
    EXPECT_EQ(w.error, cut(fmt::format("device returned status 0x07 - {}", BUS_OFF)));

    core.script(cmd::WRITE).tx_report_status(9);
    w = write_one(o.channel, proto::CAN, data, 1000);
    EXPECT_EQ(w.status, ERR_TIMEOUT);
    EXPECT_EQ(w.error, cut(fmt::format("message 0 was not transmitted: the ECU never sent flow control (device "
                                       "status 0x09) - {}",
                                       BUS_OFF)));

    core.script(cmd::WRITE).before(frames::rx_message(o.device_channel, can_data(0x7E8, {1}))).status(7);
    w = write_one(o.channel, proto::CAN, data, 1000);
    EXPECT_EQ(w.error, "device returned status 0x07");
}

// The peer goes away while a write waits for its report: the link text, without a suffix;
// every later call meets the latched error.
TEST_F(Messages, WriteLinkLostDuringTheReportWait) {
    Opened o = open_channel(proto::CAN);
    auto& core = o.unit->core;
    core.script(cmd::WRITE).before(frames::bus_fault(o.device_channel, 1, 255, 12)).no_tx_report();
    std::thread closer([&] {
        core.wait_for_request(cmd::WRITE, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        core.close_link();
    });
    WriteResult w = write_one(o.channel, proto::CAN, can_data(0x123), 3000);
    closer.join();
    EXPECT_EQ(w.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.error, LINK_CLOSED);

    w = write_one(o.channel, proto::CAN, can_data(0x123), 3000);
    EXPECT_EQ(w.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(w.error, cut(fmt::format("{} - {}", LINK_CLOSED, BUS_OFF)));
    const ReadResult r = read(o.channel, 4, 1000);
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, LINK_CLOSED);
}

// PassThruClose on another thread ends a write in flight.
TEST_F(Messages, CloseEndsAWriteInFlight) {
    Opened o = open_channel(proto::CAN);
    o.unit->core.script(cmd::WRITE).no_tx_report();
    WriteResult w{};
    std::thread writer([&] { w = write_one(o.channel, proto::CAN, can_data(0x123), 10000); });
    ASSERT_TRUE(o.unit->core.wait_for_request(cmd::WRITE, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    EXPECT_EQ(close(o.device), STATUS_NOERROR);
    writer.join();
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_EQ(w.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.error, "the device was closed while this call was in flight");
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(Messages, ReadArgumentsBeforeTheChannel) {
    Opened o = open_channel(proto::CAN);
    PASSTHRU_MSG slot;
    const u32 unknown = 0xFFFFFF00u;
    api().PassThruDisconnect(unknown);
    u32 n = 0;
    EXPECT_EQ(api().PassThruReadMsgs(unknown, &slot, &n, 100), STATUS_NOERROR);
    EXPECT_EQ(n, 0u);
    n = 3;
    EXPECT_EQ(api().PassThruReadMsgs(o.channel, nullptr, &n, 100), ERR_NULL_PARAMETER);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(last_error(), "pMsg or pNumMsgs is null");
    EXPECT_EQ(api().PassThruReadMsgs(unknown, &slot, &n, 100), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(last_error(), "unknown channel handle");

    const auto start = Clock::now();
    ReadResult r = read(o.channel, 4, 100);
    EXPECT_GE(ms_since(start), 95);
    EXPECT_EQ(r.status, ERR_BUFFER_EMPTY);
    EXPECT_EQ(r.error, "no messages available");
    EXPECT_EQ(std::memcmp(&r.slots[0], &r.slots[3], sizeof(PASSTHRU_MSG)), 0);  // nothing written
}

// Messages beyond want stay queued; a call returns at once when something is queued.
TEST_F(Messages, ReadReturnsTheOldestAndLeavesTheRest) {
    Opened o = open_channel(proto::CAN);
    queue_ahead_of_write(o, proto::CAN,
                         {frames::rx_message(o.device_channel, numbered(1)),
                          frames::rx_message(o.device_channel, numbered(2)),
                          frames::rx_message(o.device_channel, numbered(3))});
    auto start = Clock::now();
    ReadResult r = read(o.channel, 2, 5000);
    EXPECT_LT(ms_since(start), 1000);
    ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
    ASSERT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(data_of(r.msgs[0]), numbered(1));
    EXPECT_EQ(data_of(r.msgs[1]), numbered(2));
    EXPECT_LE(r.msgs[0].Timestamp, r.msgs[1].Timestamp);
    r = read(o.channel, 2, 0);
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(data_of(r.msgs[0]), numbered(3));

    // Nothing queued: the call returns when the first message arrives, not at the Timeout.
    // The clock starts before the sender does, so the message cannot come sooner than 30 ms
    // after it however the threads are scheduled.
    start = Clock::now();
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        o.unit->core.emit_rx(o.device_channel, numbered(4));
    });
    r = read(o.channel, 8, 1000);
    const auto waited = ms_since(start);
    sender.join();
    ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(data_of(r.msgs[0]), numbered(4));
    EXPECT_GE(waited, 30);
    EXPECT_LT(waited, 800);
}

// Every field of a stored slot, and the RxStatus rule.
TEST_F(Messages, ReadFillsSlotsAndRxStatus) {
    struct Case {
        u32 protocol;
        u32 flags;
        Bytes data;
        bool ext_mark;
        u32 rx_status;
    };
    const Case cases[] = {
        {proto::CAN, 0x100, can_data(0x7E8, {1, 2}), false, 0x100},
        {proto::CAN, 0x100, {1, 2, 3}, false, 0x100},
        {proto::CAN, 0x800, can_data(0x7FF, {1}), false, 0},
        {proto::CAN, 0x800, can_data(0x800, {1}), false, 0x100},
        {proto::CAN, 0x800, {0x18, 0xDA, 0xF1}, false, 0},
        {proto::CAN, 0x800, {0x18, 0xDA, 0xF1}, true, 0x100},
        {proto::CAN, 0, can_data(0x18DAF110), false, 0x100},
        {proto::ISO15765, 0, can_data(0x7E8, {0x41, 0x0C}), false, 0},
        {proto::ISO15765, 0, can_data(0x18DAF110, {0x41}), false, 0x100},
        {proto::TP20, 0x100, can_data(0x18DAF110, {1}), false, 0},
        {proto::TP20, 0, can_data(0x300, {1}), true, 0x100},
        {proto::ISO9141, 0, {0x48, 0x6B, 0x10, 0x41, 0x00}, false, 0},
        {proto::ISO14230, 0, {}, true, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("protocol {} flags 0x{:X} data {} ext {}", c.protocol, c.flags, c.data.size(),
                                 c.ext_mark));
        Opened o = open_channel(c.protocol, c.flags);
        o.unit->core.emit_rx(o.device_channel, c.data, c.ext_mark);
        ReadResult r = read(o.channel, 2, 2000);
        ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
        ASSERT_EQ(r.msgs.size(), 1u);
        const PASSTHRU_MSG& m = r.msgs[0];
        EXPECT_EQ(m.ProtocolID, c.protocol);
        EXPECT_EQ(m.RxStatus, c.rx_status);
        EXPECT_EQ(m.TxFlags, 0u);
        EXPECT_GT(m.Timestamp, 0u);
        EXPECT_EQ(m.DataSize, c.data.size());
        EXPECT_EQ(m.ExtraDataIndex, c.data.size());
        EXPECT_EQ(data_of(m), c.data);
        EXPECT_TRUE(std::all_of(m.Data + c.data.size(), m.Data + sizeof m.Data, [](auto b) { return b == 0; }));
        EXPECT_EQ(r.slots[1].ProtocolID, 0xAAAAAAAAu);  // the slot after is not written
    }
}

// An over-long receive event is dropped, its slot reused, and the call reports the loss.
TEST_F(Messages, ReadDropsAnOverLongMessage) {
    Opened o = open_channel(proto::ISO15765);
    const Bytes big = can_data(0x7E8, Bytes(4196, 0x55));  // 4200 bytes
    ASSERT_EQ(big.size(), 4200u);
    queue_ahead_of_write(o, proto::ISO15765,
                         {frames::rx_message(o.device_channel, numbered(1)), frames::rx_message(o.device_channel, big),
                          frames::rx_message(o.device_channel, numbered(2)),
                          frames::rx_message(o.device_channel, big)});
    ReadResult r = read(o.channel, 6, 1000);
    EXPECT_EQ(r.status, ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(r.error, "messages were lost before they could be delivered");
    ASSERT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(data_of(r.msgs[0]), numbered(1));
    EXPECT_EQ(data_of(r.msgs[1]), numbered(2));
    // The last big one cleared slot 2 before it was refused; slot 3 was never reached.
    EXPECT_EQ(r.slots[2].ProtocolID, proto::ISO15765);
    EXPECT_EQ(r.slots[2].DataSize, 0u);
    EXPECT_EQ(r.slots[2].Data[0], 0u);
    EXPECT_EQ(r.slots[3].ProtocolID, 0xAAAAAAAAu);

    r = read(o.channel, 6, 0);  // the loss is reported once
    EXPECT_EQ(r.status, ERR_BUFFER_EMPTY);
}

// Losses, in order of precedence: a bare overflow of the library's queue, then the
// interface's own reports.
TEST_F(Messages, ReadReportsLosses) {
    Opened o = open_channel(proto::CAN);
    std::vector<sim::FrameSpec> flood;
    for (u32 i = 0; i < 513; ++i) flood.push_back(frames::rx_message(o.device_channel, numbered(i)));
    queue_ahead_of_write(o, proto::CAN, std::move(flood));
    ReadResult r = read(o.channel, 1000, 1000);
    EXPECT_EQ(r.status, ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(r.error, "messages lost before they could be delivered: channel not read in time");
    ASSERT_EQ(r.msgs.size(), 512u);
    EXPECT_EQ(data_of(r.msgs.front()), numbered(1));  // the oldest went
    EXPECT_EQ(data_of(r.msgs.back()), numbered(512));
    r = read(o.channel, 1000, 0);
    EXPECT_EQ(r.status, ERR_BUFFER_EMPTY);
    EXPECT_EQ(r.error, "no messages available");

    // The interface's loss report comes with the messages of the same call.
    queue_ahead_of_write(o, proto::CAN,
                         {frames::rx_message(o.device_channel, numbered(1)), frames::loss(o.device_channel, 5),
                          frames::abandoned(o.device_channel, 1, 0)});
    r = read(o.channel, 8, 1000);
    EXPECT_EQ(r.status, ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(r.error, "device dropped 5 receive message(s): host not draining, or link too slow");
    EXPECT_EQ(r.msgs.size(), 1u);

    o.unit->core.emit_loss(o.device_channel, 3, true);
    r = read(o.channel, 8, 1000);
    EXPECT_EQ(r.status, ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(r.error, "CAN controller receive FIFO overran 3 time(s): frames lost in the device");
    EXPECT_TRUE(r.msgs.empty());
}

// The empty result names a bus fault reported after the channel's last message.
TEST_F(Messages, ReadFaultSuffixUntilANewerMessage) {
    Opened o = open_channel(proto::CAN);
    o.unit->core.emit_bus_fault(o.device_channel, 1, 255, 12);
    ReadResult r = read(o.channel, 4, 200);
    EXPECT_EQ(r.status, ERR_BUFFER_EMPTY);
    EXPECT_EQ(r.error, cut(fmt::format("no messages available - {}", BUS_OFF)));

    o.unit->core.emit_rx(o.device_channel, can_data(0x7E8, {1}));
    r = read(o.channel, 4, 2000);
    ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
    r = read(o.channel, 4, 0);
    EXPECT_EQ(r.status, ERR_BUFFER_EMPTY);
    EXPECT_EQ(r.error, "no messages available");
}

// After the peer closed the connection: what was queued first, then the latched link error.
TEST_F(Messages, ReadAfterThePeerClosed) {
    Opened o = open_channel(proto::CAN);
    queue_ahead_of_write(o, proto::CAN, {frames::rx_message(o.device_channel, numbered(1))});
    o.unit->core.close_link();
    ReadResult r = read(o.channel, 4, 1000);
    EXPECT_EQ(r.status, STATUS_NOERROR);
    EXPECT_EQ(r.msgs.size(), 1u);
    r = read(o.channel, 4, 1000);
    EXPECT_EQ(r.status, ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.error, LINK_CLOSED);
    const auto start = Clock::now();
    r = read(o.channel, 4, 1000);
    EXPECT_EQ(r.error, LINK_CLOSED);
    EXPECT_LT(ms_since(start), 500);  // latched: the link is not read again
}

// ---- Both -----------------------------------------------------------------------------------

// The OBD-II VIN request and its answer, over TCP and over the pty.
TEST_F(Messages, VinRoundTrip) {
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "tcp");
        Opened o = open_channel(proto::ISO15765, 0, serial);
        const WriteResult w = write_one(o.channel, proto::ISO15765, can_data(0x7DF, {0x09, 0x02}), 1000);
        ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
        const ReadResult r = read(o.channel, 4, 1000);
        ASSERT_EQ(r.status, STATUS_NOERROR) << r.error;
        ASSERT_EQ(r.msgs.size(), 1u);
        const std::string vin = o.unit->core.state().vehicle.vin;
        Bytes expected = can_data(0x7E8, {0x49, 0x02, 0x01});
        expected.insert(expected.end(), vin.begin(), vin.end());
        EXPECT_EQ(data_of(r.msgs[0]), expected);
        EXPECT_EQ(r.msgs[0].RxStatus, 0u);
        EXPECT_EQ(close(o.device), STATUS_NOERROR);
    }
}

// A reader and a writer on two threads share one device; every answer reaches the reader.
TEST_F(Messages, ReaderAndWriterThreads) {
    Opened o = open_channel(proto::ISO15765);
    constexpr int N = 20;
    std::thread writer([&] {
        for (int i = 0; i < N; ++i) {
            const WriteResult w = write_one(o.channel, proto::ISO15765, can_data(0x7E0, {0x01, 0x0C}), 1000);
            EXPECT_EQ(w.status, STATUS_NOERROR) << w.error;
        }
    });
    int got = 0;
    const auto start = Clock::now();
    while (got < N && ms_since(start) < 20000) {
        const ReadResult r = read(o.channel, 8, 50);
        for (const auto& m : r.msgs) {
            EXPECT_EQ(data_of(m), can_data(0x7E8, {0x41, 0x0C, 0x0C, 0x80}));
            ++got;
        }
    }
    writer.join();
    EXPECT_EQ(got, N);
}

// ---- Loopback -------------------------------------------------------------------------------

struct Got {
    Bytes data;
    u32 rx_status;
    u32 timestamp;
};

class Loopback : public Messages {
protected:
    // LOOPBACK set through the library. With `unit_echoes` false the unit's own copies are
    // turned off behind the library's back, so that a test puts copies where it wants.
    Status set_loopback(u32 channel, u32 value) {
        SCONFIG param{LOOPBACK, value};
        SCONFIG_LIST list{1, &param};
        return api().PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
    }
    Opened looped(u32 protocol, u32 flags = 0, bool serial = false, bool unit_echoes = true) {
        Opened o = open_channel(protocol, flags, serial);
        EXPECT_EQ(set_loopback(o.channel, 1), STATUS_NOERROR) << last_error();
        if (!unit_echoes) silence_unit(o);
        return o;
    }
    static void silence_unit(const Opened& o) {
        o.unit->core.update([&](sim::UnitState& u) { u.channels[o.device_channel].config[sim::PARAM_LOOPBACK] = 0; });
    }
    // Reads until `n` messages came (or two seconds passed), then what else is waiting.
    std::vector<Got> read_n(u32 channel, std::size_t n) {
        std::vector<Got> out;
        const auto start = Clock::now();
        while (ms_since(start) < 2000) {
            const ReadResult r = read(channel, 8, out.size() >= n ? 0 : 100);
            for (const auto& m : r.msgs) out.push_back({data_of(m), m.RxStatus, m.Timestamp});
            if (out.size() >= n && r.msgs.empty()) break;
        }
        return out;
    }
    // One message from the bus with these bytes: how the library marks it.
    u32 bus_message_status(const Opened& o, const Bytes& data) {
        EXPECT_TRUE(o.unit->core.emit_rx(o.device_channel, data));
        const auto got = read_n(o.channel, 1);
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return 0xDEAD;
        EXPECT_EQ(got[0].data, data);
        return got[0].rx_status;
    }
};

const Bytes REQUEST = can_data(0x7DF, {0x01, 0x0D});
const Bytes ANSWER = can_data(0x7E8, {0x41, 0x0D, 0x00});

// Wherever the copy comes relative to the write's response, its transmit report and the ECU's
// answer, it is read once, marked; the answer and other bus messages are not.
TEST_F(Loopback, CopyAtEveryPlaceIsMarkedOnce) {
    enum class Place { BeforeResponse, BeforeReport, AfterReport, AfterAnswer };
    const std::pair<Place, const char*> places[] = {
        {Place::BeforeResponse, "before the response"},
        {Place::BeforeReport, "between the response and the transmit report"},
        {Place::AfterReport, "after the transmit report, as the unit sends it"},
        {Place::AfterAnswer, "after the ECU's answer"},
    };
    for (const auto& [place, what] : places) {
        SCOPED_TRACE(what);
        Opened o = looped(proto::ISO15765, 0, false, place == Place::AfterReport);
        const auto copy = frames::rx_message(o.device_channel, REQUEST);
        if (place == Place::BeforeResponse) o.unit->core.script(cmd::WRITE).before(copy);
        if (place == Place::BeforeReport) o.unit->core.script(cmd::WRITE).after(copy).tx_report_delay(5ms);
        const WriteResult w = write_one(o.channel, proto::ISO15765, REQUEST, 1000);
        ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
        std::vector<Got> got = read_n(o.channel, place == Place::AfterAnswer ? 1 : 2);
        if (place == Place::AfterAnswer) {
            ASSERT_TRUE(o.unit->core.emit(copy));
            for (auto& g : read_n(o.channel, 1)) got.push_back(g);
        }
        ASSERT_EQ(got.size(), 2u);
        const std::size_t c = place == Place::AfterAnswer ? 1 : 0;
        EXPECT_EQ(got[c].data, REQUEST);
        EXPECT_EQ(got[c].rx_status, TX_MSG_TYPE);
        EXPECT_EQ(got[1 - c].data, ANSWER);
        EXPECT_EQ(got[1 - c].rx_status, 0u);
        // The request's identifier with other data, and the same bytes once more: the bus.
        EXPECT_EQ(bus_message_status(o, can_data(0x7DF, {0x01, 0x0C})), 0u);
        EXPECT_EQ(bus_message_status(o, REQUEST), 0u);
    }
}

// What never went out, or was cleared away, leaves nothing that could mark a bus message later.
TEST_F(Loopback, NoStaleEntryAfterAFailureOrAClear) {
    enum class Way { FailedReport, FailedReportAfterTimeoutZero, ClearRxBuffer, NewSetConfig, Reconnect };
    const std::pair<Way, const char*> ways[] = {
        {Way::FailedReport, "transmission failed"},
        {Way::FailedReportAfterTimeoutZero, "transmission failed after a write that did not wait"},
        {Way::ClearRxBuffer, "CLEAR_RX_BUFFER"},
        {Way::NewSetConfig, "a new SET_CONFIG"},
        {Way::Reconnect, "disconnected, and the channel byte connected again"},
    };
    for (const auto& [way, what] : ways) {
        SCOPED_TRACE(what);
        Opened o = looped(proto::ISO15765, 0, false, false);
        const bool fails = way == Way::FailedReport || way == Way::FailedReportAfterTimeoutZero;
        if (fails) o.unit->core.script(cmd::WRITE).tx_report_status(9);
        const auto start = Clock::now();
        const WriteResult w = write_one(o.channel, proto::ISO15765, REQUEST,
                                        way == Way::FailedReportAfterTimeoutZero ? 0 : 1000);
        EXPECT_EQ(w.status, way == Way::FailedReport ? ERR_TIMEOUT : STATUS_NOERROR) << w.error;
        EXPECT_LT(ms_since(start), 1000);  // nothing waits for a copy
        if (!fails) read_n(o.channel, 1);  // the answer
        if (way == Way::ClearRxBuffer) {
            ASSERT_EQ(api().PassThruIoctl(o.channel, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
        }
        if (way == Way::NewSetConfig) {
            ASSERT_EQ(set_loopback(o.channel, 1), STATUS_NOERROR) << last_error();
            silence_unit(o);
        }
        if (way == Way::Reconnect) {
            ASSERT_EQ(api().PassThruDisconnect(o.channel), STATUS_NOERROR) << last_error();
            o.channel = connect_ok(o.device);
            ASSERT_EQ(newest_device_channel(*o.unit), o.device_channel);
            ASSERT_EQ(set_loopback(o.channel, 1), STATUS_NOERROR) << last_error();
            silence_unit(o);
        }
        EXPECT_EQ(bus_message_status(o, REQUEST), 0u);
    }
}

// Every transmission of a periodic message comes back marked, also one started before loopback
// was turned on; once stopped, its bytes on the bus are the bus's.
TEST_F(Loopback, PeriodicCopies) {
    Opened o = open_channel(proto::ISO15765);
    const Bytes tester_present = can_data(0x7DF, {0x3E, 0x80});
    PASSTHRU_MSG periodic = message(proto::ISO15765, tester_present);
    u32 id = 0;
    ASSERT_EQ(api().PassThruStartPeriodicMsg(o.channel, &periodic, &id, 10), STATUS_NOERROR) << last_error();
    ASSERT_EQ(set_loopback(o.channel, 1), STATUS_NOERROR) << last_error();
    const std::vector<Got> got = read_n(o.channel, 3);
    ASSERT_GE(got.size(), 3u);
    for (const Got& g : got) {
        EXPECT_EQ(g.data, tester_present);
        EXPECT_EQ(g.rx_status, TX_MSG_TYPE);
    }
    ASSERT_EQ(api().PassThruStopPeriodicMsg(o.channel, id), STATUS_NOERROR) << last_error();
    read_n(o.channel, 0);
    EXPECT_EQ(bus_message_status(o, tester_present), 0u);
}

// A 29-bit message's copy carries both marks, also when the unit's copy has no extended mark.
TEST_F(Loopback, TwentyNineBitCopies) {
    struct Case {
        const char* what;
        u32 protocol, flags, tx_flags;
        Bytes request;
        bool unit_echoes;
    };
    const Case cases[] = {
        {"ISO 15765 channel of 29-bit identifiers", proto::ISO15765, CAN_29BIT_ID, 0,
         can_data(0x18DB33F1, {0x01, 0x0D}), true},
        {"a low 29-bit identifier, copy without the mark", proto::CAN, CAN_ID_BOTH, CAN_29BIT_ID,
         can_data(0x123, {0x55}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o = looped(c.protocol, c.flags, false, c.unit_echoes);
        o.unit->core.update([](sim::UnitState& u) { u.vehicle.obd_protocol = sim::ObdProtocol::Iso15765_29bit; });
        if (!c.unit_echoes) o.unit->core.script(cmd::WRITE).after(frames::rx_message(o.device_channel, c.request));
        std::vector<PASSTHRU_MSG> msgs{message(c.protocol, c.request, c.tx_flags)};
        const WriteResult w = write(o.channel, msgs, 1000);
        ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
        const std::vector<Got> got = read_n(o.channel, c.unit_echoes ? 2 : 1);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].data, c.request);
        EXPECT_EQ(got[0].rx_status, TX_MSG_TYPE | CAN_29BIT_ID);
        if (c.unit_echoes) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1].data, can_data(0x18DAF110, {0x41, 0x0D, 0x00}));
            EXPECT_EQ(got[1].rx_status, CAN_29BIT_ID);
        }
    }
}

// A bus message marked 29-bit with the bytes of a written 11-bit message, arriving before the
// copy: the identifier's size tells them apart, so the bus message is unmarked and the copy is
// the one marked.
TEST_F(Loopback, IdentifierSizeIsPartOfTheMatch) {
    Opened o = looped(proto::CAN, CAN_ID_BOTH, false, false);
    const Bytes request = can_data(0x123, {0x55});
    o.unit->core.script(cmd::WRITE)
        .after(frames::rx_message(o.device_channel, request, true))
        .after(frames::rx_message(o.device_channel, request));
    const WriteResult w = write_one(o.channel, proto::CAN, request, 1000);
    ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
    const std::vector<Got> got = read_n(o.channel, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, request);
    EXPECT_EQ(got[0].rx_status, CAN_29BIT_ID);
    EXPECT_EQ(got[1].data, request);
    EXPECT_EQ(got[1].rx_status, TX_MSG_TYPE);
}

// LOOPBACK belongs to one channel: GET_CONFIG reads back each channel's own, a channel without it
// marks nothing, and a copy still expected on one channel does not mark the other's messages.
TEST_F(Loopback, OffAndPerChannel) {
    Opened on = looped(proto::ISO15765);
    u32 off = 0;
    ASSERT_EQ(connect(on.device, proto::ISO15765, off), STATUS_NOERROR) << last_error();
    const std::uint8_t off_byte = newest_device_channel(*on.unit);
    ASSERT_EQ(set_loopback(off, 0), STATUS_NOERROR) << last_error();
    for (const auto& [channel, value] : {std::pair{on.channel, 1u}, std::pair{off, 0u}}) {
        SCONFIG param{LOOPBACK, 0xFF};
        SCONFIG_LIST list{1, &param};
        ASSERT_EQ(api().PassThruIoctl(channel, GET_CONFIG, &list, nullptr), STATUS_NOERROR) << last_error();
        EXPECT_EQ(param.Value, value);
    }
    silence_unit(on);

    ASSERT_EQ(write_one(on.channel, proto::ISO15765, REQUEST, 1000).status, STATUS_NOERROR);  // no copy yet
    ASSERT_EQ(write_one(off, proto::ISO15765, REQUEST, 1000).status, STATUS_NOERROR);
    const std::vector<Got> answer = read_n(off, 1);  // the unit sends no copy here
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].data, ANSWER);
    EXPECT_EQ(answer[0].rx_status, 0u);
    Opened other = on;
    other.channel = off;
    other.device_channel = off_byte;
    EXPECT_EQ(bus_message_status(other, REQUEST), 0u);
    read_n(on.channel, 1);  // its answer
    EXPECT_EQ(bus_message_status(on, REQUEST), TX_MSG_TYPE);  // the late copy

    ASSERT_EQ(set_loopback(on.channel, 0), STATUS_NOERROR) << last_error();
    on.unit->core.update([&](sim::UnitState& u) { u.channels[on.device_channel].config[sim::PARAM_LOOPBACK] = 1; });
    ASSERT_EQ(write_one(on.channel, proto::ISO15765, REQUEST, 1000).status, STATUS_NOERROR);
    for (const Got& g : read_n(on.channel, 2)) EXPECT_EQ(g.rx_status, 0u) << "loopback is off";
}

// An OBD application's first exchanges with loopback on, over both links: the copy first, with
// the time it was sent, then the ECU's answer; also for a write that does not wait for its report.
TEST_F(Loopback, SessionOverTcpAndSerial) {
    struct Exchange {
        u32 protocol;
        Bytes request, answer;
        u32 timeout;
    };
    const Exchange exchanges[] = {
        {proto::ISO15765, can_data(0x7DF, {0x01, 0x00}), can_data(0x7E8, {0x41, 0x00, 0x88, 0x18, 0x00, 0x00}), 1000},
        {proto::ISO15765, can_data(0x7DF, {0x01, 0x01}), can_data(0x7E8, {0x41, 0x01, 0x00, 0x07, 0x65, 0x00}), 0},
        {proto::ISO14230, {0xC2, 0x33, 0xF1, 0x01, 0x00}, {0x86, 0xF1, 0x10, 0x41, 0x00, 0x88, 0x18, 0x00, 0x00}, 1000},
    };
    for (bool serial : {false, true}) {
        for (const Exchange& e : exchanges) {
            SCOPED_TRACE(fmt::format("{}, protocol {}, Timeout {}", serial ? "serial" : "tcp", e.protocol, e.timeout));
            Opened o = looped(e.protocol, 0, serial);
            if (e.protocol == proto::ISO14230) {
                o.unit->core.update([](sim::UnitState& u) { u.vehicle.obd_protocol = sim::ObdProtocol::Iso14230; });
            }
            const WriteResult w = write_one(o.channel, e.protocol, e.request, e.timeout);
            ASSERT_EQ(w.status, STATUS_NOERROR) << w.error;
            const std::vector<Got> got = read_n(o.channel, 2);
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].data, e.request);
            EXPECT_EQ(got[0].rx_status, TX_MSG_TYPE);
            EXPECT_EQ(got[1].data, e.answer);
            EXPECT_EQ(got[1].rx_status, 0u);
            EXPECT_GE(got[1].timestamp, got[0].timestamp);
            EXPECT_EQ(close(o.device), STATUS_NOERROR);
        }
    }
}

}  // namespace
}  // namespace zorvik::itest
