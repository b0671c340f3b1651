/*
 * Exercises a Device's event handling: how dispatch_event sorts incoming Event frames into
 * per-channel receive queues, loss records, bus faults and transmit reports, and how
 * pump_until_messages and await_tx_report read a scripted link until their channel has something
 * or a deadline passes. Each fixture test gets a fresh Device over a LinkScript transport. Frames
 * are fed either straight into dispatch_event or as queued link reads, and the test then checks
 * the device's maps and its event counter. Received messages and faults each take the next event
 * counter value, which is what current_fault and fault_is_newer compare. The free tests check loss
 * and fault wording and the microsecond timestamp clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "device.hpp"
#include "events.hpp"
#include "scripted_transport.hpp"

namespace zorvik {
namespace {

using test::Bytes;
using test::LinkScript;
using test::event_bytes;

// Taken during static initialisation, before any test can have asked for a timestamp.
const std::uint32_t first_timestamp = timestamp_us();

// Builds an Event frame as the decoder would hand it over, with length taken from the payload so
// the two agree; seq defaults to 0.
Frame event(std::uint8_t channel, std::uint8_t code, Bytes payload = {}, std::uint16_t seq = 0) {
    Frame f;
    f.frame_type = FrameType::Event;
    f.channel = channel;
    f.command = code;
    f.seq = seq;
    f.length = static_cast<std::uint32_t>(payload.size());
    f.payload = std::move(payload);
    return f;
}

// Little-endian: 0x0102 gives {0x02, 0x01}. Tests use it to number message payloads, which get_u16
// at offset 0 reads back.
Bytes u16_bytes(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

class EventsTest : public ::testing::Test {
protected:
    // Injects a received message without going through the link; the default one-byte payload is
    // enough to count as a message.
    void rx(std::uint8_t channel, Bytes payload = {0x00}, std::uint16_t seq = 0) {
        dispatch_event(device, event(channel, EVT_RX_MESSAGE, std::move(payload), seq));
    }
    // An 0xE4 report: kind, the two value bytes, and the flags byte.
    void loss_or_fault(std::uint8_t channel, std::uint8_t kind, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
        dispatch_event(device, event(channel, EVT_LOSS_OR_FAULT, Bytes{kind, b1, b2, b3}));
    }
    // Sets the counter one below the wanted value because a fault takes the next counter: counter
    // 5 leaves event_counter at 4, and the fault is stored with 5.
    void fault_at(std::uint8_t channel, std::uint8_t kind, std::uint64_t counter) {
        device.event_counter = counter - 1;
        loss_or_fault(channel, kind, 0, 0, 0);
    }
    // Raw link bytes of a transmit report: the tag little-endian, then the status, then a trailing
    // 0xFF. Tag 3 with status 0 gives the payload {0x03, 0x00, 0x00, 0xFF}.
    Bytes tx_report(std::uint8_t channel, std::uint16_t tag, std::uint8_t status) {
        Bytes payload = u16_bytes(tag);
        payload.push_back(status);
        payload.push_back(0xFF);
        return event_bytes(channel, EVT_TX_REPORT, payload);
    }
    // By default it uses timeout 0 and max 1000, so one call drains whatever is already queued
    // without waiting for more.
    ReceiveBatch pump(std::uint8_t channel, std::uint32_t timeout_ms = 0, std::size_t max = 1000) {
        return pump_until_messages(device, channel, timeout_ms, max);
    }
    // Recovers the number each message was given by u16_bytes, in delivery order.
    static std::vector<std::uint16_t> indexes(const ReceiveBatch& batch) {
        std::vector<std::uint16_t> out;
        for (const auto& m : batch.messages) out.push_back(get_u16(m.frame.payload, 0));
        return out;
    }
    std::chrono::steady_clock::time_point in_ms(int ms) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }

    // Shared so tests can still queue reads and count them after the device holds the transport.
    // It is declared before device, so it is built first.
    std::shared_ptr<LinkScript> script = std::make_shared<LinkScript>();
    Device device{script->transport()};
};

// --- dispatch of received messages and losses

TEST_F(EventsTest, FullQueueDropsTheOldestAndReportsAHostQueueLoss) {
    // 513 messages go into the bounded queue. The pump below yields 512, from 1 through 512, so
    // message 0 was the one dropped.
    for (std::uint16_t i = 0; i < 513; ++i) rx(1, u16_bytes(i));
    EXPECT_EQ(device.channels.at(1).queue.size(), RX_QUEUE_LIMIT);

    const ReceiveBatch first = pump(1);
    ASSERT_EQ(first.messages.size(), 512u);
    EXPECT_EQ(indexes(first).front(), 1);
    EXPECT_EQ(indexes(first).back(), 512);
    EXPECT_TRUE(first.overflow);
    EXPECT_EQ(first.loss, (LossRecord{LOSS_HOST_QUEUE, 0, 0}));

    // The overflow flag and loss record are cleared by the pump that handed them over.
    const ReceiveBatch second = pump(1);
    EXPECT_TRUE(second.messages.empty());
    EXPECT_FALSE(second.overflow);
    EXPECT_EQ(second.loss.reason, LOSS_NONE);
}

TEST_F(EventsTest, LossReportsGiveTheirRecord) {
    struct Case {
        Bytes payload;
        LossRecord loss;
    };
    // Each payload is the kind, two value bytes and a flags byte. Kind 4 gives a count in the
    // little-endian value (0x34, 0x12 is 0x1234). Kind 5 puts the first value byte in the middle
    // field and the second in the last. Bytes past the fourth are ignored.
    const Case cases[] = {
        {{4, 0x05, 0x00, 0x02}, {LOSS_CAN_FIFO, 0, 5}},
        {{4, 0x05, 0x00, 0x00}, {LOSS_DEVICE_DROPPED, 0, 5}},
        {{4, 0x34, 0x12, 0xFD}, {LOSS_DEVICE_DROPPED, 0, 0x1234}},  // only bit 1 picks the FIFO
        {{5, 1, 0, 0}, {LOSS_ISO15765_ABANDONED, 1, 0}},
        {{5, 0x2A, 7, 0xFF, 0xEE}, {LOSS_ISO15765_ABANDONED, 0x2A, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        // Resets channel 3 so each case starts with no receive state left from the one before.
        device.drop_channel(3);
        dispatch_event(device, event(3, EVT_LOSS_OR_FAULT, c.payload));
        EXPECT_TRUE(has_messages(device, 3));  // a loss alone wakes a reader
        const ReceiveBatch batch = pump(3);
        EXPECT_TRUE(batch.messages.empty());
        EXPECT_TRUE(batch.overflow);
        EXPECT_EQ(batch.loss, c.loss);
    }
    EXPECT_EQ(device.event_counter, 0u);  // losses do not order against faults
    EXPECT_TRUE(device.faults.empty());
}

TEST_F(EventsTest, TheFirstLossSinceThePumpIsTheOneReported) {
    for (int i = 0; i < 513; ++i) rx(1);
    // The queue overflow happened before this device drop (value 9), so the overflow is what the
    // pump reports.
    loss_or_fault(1, 4, 9, 0, 0);
    ReceiveBatch batch = pump(1);
    EXPECT_TRUE(batch.overflow);
    EXPECT_EQ(batch.loss, (LossRecord{LOSS_HOST_QUEUE, 0, 0}));

    // After the pump, this device drop is first again. The ISO 15765 abandon and the fresh queue
    // overflow that follow do not replace it.
    loss_or_fault(1, 4, 9, 0, 0);
    loss_or_fault(1, 5, 2, 0, 0);
    for (int i = 0; i < 513; ++i) rx(1);
    batch = pump(1);
    EXPECT_EQ(batch.loss, (LossRecord{LOSS_DEVICE_DROPPED, 0, 9}));
}

TEST_F(EventsTest, ReceivedMessageKeepsTheFrameAndMarksExtendedIds) {
    // In these frames seq 0x0001 and 0xFFFF give ext_id, while 0x0002 does not.
    rx(4, {0xAA, 0xBB}, 0x0001);
    rx(4, {}, 0x0002);
    rx(4, {0xCC}, 0xFFFF);
    const auto& queue = device.channels.at(4).queue;
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_TRUE(queue[0].ext_id);
    EXPECT_FALSE(queue[1].ext_id);
    EXPECT_TRUE(queue[2].ext_id);
    EXPECT_EQ(queue[0].frame.payload, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(queue[1].frame.payload.empty());  // an empty message is still a message
    EXPECT_EQ(queue[1].frame.command, EVT_RX_MESSAGE);
    EXPECT_GE(queue[0].timestamp, 1u);
    EXPECT_LE(queue[0].timestamp, queue[2].timestamp);
    // Each received message took the next counter value, and last_rx holds the counter of this
    // channel's latest one, here the third.
    EXPECT_EQ(device.channels.at(4).last_rx, 3u);
    EXPECT_EQ(device.event_counter, 3u);
}

// Each frame should be ignored: loss or fault reports and a transmit report shorter than four
// bytes, an event code the dispatcher does not handle, and Response or Request frames that carry
// event commands.
TEST_F(EventsTest, MalformedAndForeignFramesChangeNothing) {
    Frame response = event(1, EVT_RX_MESSAGE, {1, 2, 3, 4});
    response.frame_type = FrameType::Response;
    Frame request = event(1, EVT_TX_REPORT, {1, 0, 0, 0});
    request.frame_type = FrameType::Request;
    const Frame frames[] = {
        event(1, EVT_LOSS_OR_FAULT, {4, 5, 0}),
        event(1, EVT_LOSS_OR_FAULT, {1, 5, 0}),
        event(1, EVT_TX_REPORT, {1, 0, 0}),
        event(1, 0xE5, {1, 2, 3, 4}),
        response,
        request,
    };
    for (const Frame& f : frames) dispatch_event(device, f);
    EXPECT_TRUE(device.channels.empty());
    EXPECT_TRUE(device.faults.empty());
    EXPECT_TRUE(device.tx_reports.empty());
    EXPECT_EQ(device.event_counter, 0u);
}

// What marks a received message as the copy of one the channel sent: the bytes of a written
// message mark one copy, in the order written, at most 64 waiting; a periodic message's bytes
// mark every copy while it runs; a failed transmission's report takes its entry away.
TEST_F(EventsTest, CopiesOfSentMessagesAreRecognisedByTheirBytes) {
    // Indexing creates the channel's receive state so its copy tracker can be set up before any
    // message arrives.
    TxCopies& copies = device.channels[1].copies;
    EXPECT_EQ(copies.expect(Bytes{1}, false), 0u);  // loopback off: nothing is expected
    copies.set_enabled(true);
    // Fills all 64 slots with numbered payloads; only the last was sent with a 29-bit identifier.
    for (std::uint16_t i = 0; i < 64; ++i) copies.expect(u16_bytes(i), i == 63);
    // The returned entry is tied to transmit tag 0x1234, so a report for that tag can find it.
    copies.tag(copies.expect(Bytes{0xAA}, false), 0x1234);  // the 65th: the first is let go
    copies.add_periodic(3, Bytes{0xBB}, false);
    // This is the report for tag 0x1234 (bytes 0x34, 0x12), with status 0x09. As asserted below,
    // it removes the 0xAA entry.
    dispatch_event(device, event(1, EVT_TX_REPORT, {0x34, 0x12, 0x09, 0x00}));
    for (std::uint16_t i = 0; i < 64; ++i) rx(1, u16_bytes(i));
    rx(1, {0xAA});
    rx(1, u16_bytes(63));  // used up
    rx(1, {0xBB});
    rx(1, {0xBB});
    const ReceiveBatch batch = pump(1);
    // 64 numbered messages, then 0xAA, a second 63 and two 0xBB make 68. Message 0 is not a copy
    // because the 65th entry pushed its entry out.
    ASSERT_EQ(batch.messages.size(), 68u);
    EXPECT_FALSE(batch.messages[0].tx_copy);
    for (std::size_t i = 1; i < 64; ++i) EXPECT_TRUE(batch.messages[i].tx_copy) << i;
    EXPECT_TRUE(batch.messages[63].ext_id);  // sent with a 29-bit identifier
    EXPECT_FALSE(batch.messages[64].tx_copy);  // its transmission failed
    EXPECT_FALSE(batch.messages[65].tx_copy);
    EXPECT_TRUE(batch.messages[66].tx_copy);
    EXPECT_TRUE(batch.messages[67].tx_copy);
}

// --- bus faults

TEST_F(EventsTest, BusFaultIsStoredWithTheNextCounterAndReplacedByTheNext) {
    // Receiving first leaves the counter at 1, so the fault below is stored with 2.
    rx(2);
    // Kind 1 with values 200 and 17. The flags byte 0xFE has bit 0 clear, so this is a fault to
    // store and not a clear.
    loss_or_fault(2, 1, 200, 17, 0xFE);
    ASSERT_TRUE(device.faults.contains(2));
    BusFault f = device.faults.at(2);
    EXPECT_EQ(f.counter, 2u);
    EXPECT_EQ(f.kind, 1);
    EXPECT_EQ(f.value1, 200);
    EXPECT_EQ(f.value2, 17);
    EXPECT_GE(f.timestamp, 1u);

    // A second fault on the same channel replaces the first and takes the next counter.
    loss_or_fault(2, 3, 4, 2, 0);
    f = device.faults.at(2);
    EXPECT_EQ(f.counter, 3u);
    EXPECT_EQ(f.kind, 3);
    EXPECT_FALSE(device.channels.at(2).overflow);  // a fault is not a loss
    loss_or_fault(5, 2, 0, 0, 0);
    EXPECT_FALSE(device.channels.contains(5));  // nor does it create receive state
}

TEST_F(EventsTest, ClearOfACanErrorStateRemovesBothStatesOnEveryChannel) {
    loss_or_fault(2, 1, 0, 0, 0);
    loss_or_fault(0, 2, 0, 0, 0);
    loss_or_fault(5, 3, 0, 0, 0);
    const auto counter = device.event_counter;
    // Flags bit 0 makes this a clear. A kind 1 clear removes the kind 1 and kind 2 faults on every
    // channel, so only channel 5's kind 3 is left.
    loss_or_fault(3, 1, 0, 0, 0x01);
    EXPECT_EQ(device.faults.size(), 1u);
    EXPECT_TRUE(device.faults.contains(5));
    EXPECT_EQ(device.event_counter, counter);  // clears are not ordered events
}

TEST_F(EventsTest, ClearOfAnotherKindRemovesOnlyThatChannelsFault) {
    loss_or_fault(2, 1, 0, 0, 0);
    loss_or_fault(0, 3, 0, 0, 0);
    // The clear of kind 3 on channel 2 removes that channel's entry even though it holds kind 1.
    // Channel 0's kind 3 fault is left alone.
    loss_or_fault(2, 3, 0, 0, 0x01);
    EXPECT_FALSE(device.faults.contains(2));
    EXPECT_TRUE(device.faults.contains(0));
}

TEST_F(EventsTest, CurrentFaultIsTheNewerOfTheChannelsAndTheDeviceWideOne) {
    EXPECT_FALSE(current_fault(device, 2).has_value());
    fault_at(2, 1, 5);
    EXPECT_FALSE(current_fault(device, 0).has_value());  // channel 0 never looks elsewhere
    EXPECT_EQ(current_fault(device, 2)->kind, 1);
    // Channel 0 holds the device-wide fault. Its counter 7 beats channel 2's 5, so it wins for
    // channel 2 as well.
    fault_at(0, 2, 7);
    EXPECT_EQ(current_fault(device, 2)->kind, 2);
    EXPECT_EQ(current_fault(device, 0)->kind, 2);
    EXPECT_EQ(current_fault(device, 3)->kind, 2);  // only the device-wide one
    // Channel 2's own fault now has counter 9, which beats the device-wide 7.
    fault_at(2, 3, 9);
    EXPECT_EQ(current_fault(device, 2)->kind, 3);

    device.faults[0].counter = device.faults[2].counter;  // a tie goes to the channel's own
    EXPECT_EQ(current_fault(device, 2)->kind, 3);
}

TEST_F(EventsTest, FaultIsNewerThanTheChannelsLastMessage) {
    EXPECT_FALSE(fault_is_newer(device, 1));
    loss_or_fault(2, 1, 0, 0, 0);
    EXPECT_TRUE(fault_is_newer(device, 2));   // never received anything
    EXPECT_FALSE(fault_is_newer(device, 1));  // another channel's fault is not ours

    rx(1);
    // The fault takes a counter after this channel's last message, so it is newer; the next rx
    // overtakes it again.
    loss_or_fault(1, 2, 0, 0, 0);
    EXPECT_TRUE(fault_is_newer(device, 1));
    rx(1);
    EXPECT_FALSE(fault_is_newer(device, 1));
    loss_or_fault(0, 3, 0, 0, 0);
    EXPECT_TRUE(fault_is_newer(device, 1));  // a device-wide fault counts too
    // Channel 7 has never received anything, and the device-wide fault applies to it too.
    EXPECT_TRUE(fault_is_newer(device, 7));
}

TEST_F(EventsTest, DropChannelForgetsReceiveStateAndReportButKeepsTheFault) {
    rx(2);
    loss_or_fault(2, 1, 0, 0, 0);
    // Decodes the report bytes so the report reaches dispatch_event the way the link would deliver
    // it.
    dispatch_event(device, test::decode_all(tx_report(2, 1, 0)).at(0));
    device.drop_channel(2);
    EXPECT_FALSE(device.channels.contains(2));
    EXPECT_FALSE(device.tx_reports.contains(2));
    EXPECT_TRUE(device.faults.contains(2));
}

// --- texts

TEST(EventTexts, LossText) {
    // The pair shown is the stored value plus one. Reason values 1 to 3 have their own wording,
    // and any other reason is printed in hex.
    const std::pair<LossRecord, std::string> cases[] = {
        {{LOSS_HOST_QUEUE, 0, 0}, "messages lost before they could be delivered: channel not read in time"},
        {{LOSS_DEVICE_DROPPED, 0, 5}, "device dropped 5 receive message(s): host not draining, or link too slow"},
        {{LOSS_CAN_FIFO, 0, 5}, "CAN controller receive FIFO overran 5 time(s): frames lost in the device"},
        {{LOSS_CAN_FIFO, 0, 65535}, "CAN controller receive FIFO overran 65535 time(s): frames lost in the device"},
        {{LOSS_ISO15765_ABANDONED, 1, 0}, "ISO 15765 receive abandoned, pair 1: consecutive frame never came (N_Cr)"},
        {{LOSS_ISO15765_ABANDONED, 2, 4}, "ISO 15765 receive abandoned, pair 5: consecutive frame out of sequence"},
        {{LOSS_ISO15765_ABANDONED, 3, 255},
         "ISO 15765 receive abandoned, pair 256: too long, or previous message unread"},
        {{LOSS_ISO15765_ABANDONED, 0x2A, 0}, "ISO 15765 receive abandoned, pair 1: reason 0x2A"},
        {{LOSS_ISO15765_ABANDONED, 0x0B, 1}, "ISO 15765 receive abandoned, pair 2: reason 0x0B"},
    };
    for (const auto& [loss, text] : cases) EXPECT_EQ(loss_text(loss).view(), text);
}

TEST(EventTexts, BusFaultText) {
    // The leading zero fields do not show in the text. Kinds 1 and 2 print the values as transmit
    // and receive error counts, kind 3 as reason and channel state, and any other kind in hex.
    const std::pair<BusFault, std::string> cases[] = {
        {{0, 0, 1, 200, 17}, "the device reported CAN bus-off (transmit errors 200, receive errors 17)"},
        {{0, 0, 2, 128, 0}, "the device reported CAN error-passive (transmit errors 128, receive errors 0)"},
        {{0, 0, 3, 4, 2}, "the device reported a TP2.0 failure (reason 4, channel state 2)"},
        {{0, 0, 0x0C, 1, 255}, "the device reported bus error kind 0x0C (1, 255)"},
        {{0, 0, 0xAB, 0, 0}, "the device reported bus error kind 0xAB (0, 0)"},
    };
    for (const auto& [fault, text] : cases) EXPECT_EQ(bus_fault_text(fault), text);
}

TEST(Timestamp, StartsNearOneAndNeverGoesBack) {
    EXPECT_GE(first_timestamp, 1u);
    EXPECT_LT(first_timestamp, 1'000'000u);  // well under a second after the time base
    std::uint32_t last = timestamp_us();
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t now = timestamp_us();
        EXPECT_GE(now, last);
        last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After a 5 ms sleep the clock has moved by at least 5000, so it counts microseconds.
    EXPECT_GE(timestamp_us() - last, 5000u);
}

// --- pump

TEST_F(EventsTest, PumpWithZeroTimeOutOnAQuietLinkReadsOnceWithZeroSlice) {
    // Even with no timeout the pump reads the link once, with a zero-length wait.
    const ReceiveBatch batch = pump(1, 0, 10);
    EXPECT_EQ(script->read_timeouts(), (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(batch.messages.empty());
    EXPECT_FALSE(batch.overflow);
    EXPECT_EQ(batch.loss.reason, LOSS_NONE);
    EXPECT_FALSE(batch.link_error.has_value());
}

TEST_F(EventsTest, PumpOnAChannelWithMessagesReadsOnlyWhatIsWaiting) {
    rx(1, u16_bytes(1));
    script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, u16_bytes(2)));
    script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, u16_bytes(3)));
    const ReceiveBatch batch = pump(1, 5000, 10);
    // Message 1 is already waiting, so the pump makes one zero-wait read. That read brings message
    // 2 and the pump stops, leaving message 3 unread.
    EXPECT_EQ(script->read_timeouts(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(indexes(batch), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(script->pending_reads(), 1u);
}

TEST_F(EventsTest, PumpReturnsAsSoonAsItsChannelHasSomething) {
    script->queue_empty();
    // The reads come in this order: empty, then channel 2's message with a report for channel 1,
    // then empty, then message 8. The pump returns after message 8, so message 9 is never read.
    script->queue_bytes(test::concat({event_bytes(2, EVT_RX_MESSAGE, u16_bytes(7)), tx_report(1, 3, 0)}));
    script->queue_empty();
    script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, u16_bytes(8)));
    script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, u16_bytes(9)));
    const ReceiveBatch batch = pump(1, 5000, 10);
    EXPECT_EQ(indexes(batch), (std::vector<std::uint16_t>{8}));
    EXPECT_EQ(script->reads(), 4u);
    // A nonzero timeout is waited out in slices, the first of them 50 ms.
    EXPECT_EQ(script->read_timeouts().front(), 50u);
    EXPECT_EQ(device.channels.at(2).queue.size(), 1u);  // other channels' traffic stays queued
}

TEST_F(EventsTest, PumpEndsAtTheDeadlineOnAQuietLink) {
    script->wait_on_idle(2);
    const ReceiveBatch batch = pump(1, 100, 10);
    EXPECT_TRUE(batch.messages.empty());
    const auto slices = script->read_timeouts();
    ASSERT_GE(slices.size(), 2u);
    EXPECT_EQ(slices.front(), 50u);
    // The slices never grow, and the last is under 50 ms because less than that was left before
    // the deadline.
    EXPECT_TRUE(std::is_sorted(slices.rbegin(), slices.rend()));
    EXPECT_LT(slices.back(), 50u);
}

TEST(EventsPump, DoesNotReadWhenLatchedOrClosedButStillDelivers) {
    // A latched link error and a set closed flag both keep the pump off the link. The message
    // already queued is still delivered, and only the latched case reports the error text.
    for (bool latched : {true, false}) {
        SCOPED_TRACE(latched ? "latched" : "closed");
        auto script = std::make_shared<LinkScript>();
        Device device(script->transport());
        dispatch_event(device, event(1, EVT_RX_MESSAGE, u16_bytes(5)));
        if (latched) {
            device.link_error = "the device closed the connection";
        } else {
            device.closed->store(true);
        }
        script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, u16_bytes(6)));
        const ReceiveBatch batch = pump_until_messages(device, 1, 1000, 10);
        EXPECT_EQ(script->reads(), 0u);
        ASSERT_EQ(batch.messages.size(), 1u);
        EXPECT_EQ(get_u16(batch.messages[0].frame.payload, 0), 5);
        const std::optional<std::string> text =
            latched ? std::optional<std::string>("the device closed the connection") : std::nullopt;
        EXPECT_EQ(batch.link_error, text);
    }
}

TEST_F(EventsTest, PumpReadFailureIsLatchedAndQueuedMessagesStillCome) {
    rx(1, u16_bytes(5));
    // The failure text is latched on the device as well as returned in the batch.
    script->queue_read_error("broken pipe (os error 32)");
    const ReceiveBatch batch = pump(1, 1000, 10);
    EXPECT_EQ(batch.link_error, "broken pipe (os error 32)");
    EXPECT_EQ(device.link_error, "broken pipe (os error 32)");
    EXPECT_EQ(indexes(batch), (std::vector<std::uint16_t>{5}));
}

TEST_F(EventsTest, PumpTakesAtMostMaxButAlwaysTheLossState) {
    for (std::uint16_t i = 0; i < 3; ++i) rx(1, u16_bytes(i));
    loss_or_fault(1, 4, 2, 0, 0);
    // max 0 takes no messages but still hands over, and clears, the overflow flag and the loss
    // record.
    ReceiveBatch batch = pump(1, 0, 0);
    EXPECT_TRUE(batch.messages.empty());
    EXPECT_TRUE(batch.overflow);
    EXPECT_EQ(batch.loss, (LossRecord{LOSS_DEVICE_DROPPED, 0, 2}));
    EXPECT_EQ(device.channels.at(1).queue.size(), 3u);

    batch = pump(1, 0, 2);
    EXPECT_EQ(indexes(batch), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_FALSE(batch.overflow);
    EXPECT_EQ(batch.loss.reason, LOSS_NONE);
    EXPECT_EQ(indexes(pump(1, 0, 10)), (std::vector<std::uint16_t>{2}));
}

// --- transmit reports

TEST_F(EventsTest, AwaitTxReportSkipsOtherTagsAndTakesTheLaterReport) {
    // The first read holds channel 2's tag 8 and channel 1's tag 7, neither of which matches. An
    // empty read and then the match make three reads in all.
    script->queue_bytes(test::concat({tx_report(2, 8, 0x01), tx_report(1, 7, 0x02)}));
    script->queue_empty();
    script->queue_bytes(tx_report(1, 8, 0x10));
    EXPECT_EQ(await_tx_report(device, 1, 8, in_ms(5000)), std::uint8_t{0x10});
    EXPECT_EQ(script->reads(), 3u);
    EXPECT_FALSE(device.tx_reports.contains(1));  // taken
    EXPECT_EQ(device.tx_reports.at(2).tag, 8);    // another channel's report stays
}

TEST_F(EventsTest, TwoReportsInOneReadKeepOnlyTheLater) {
    // Both reports for channel 1 arrive in one read, and the tag 4 report replaces the tag 3 one
    // before the wait looks. The wait for tag 3 therefore runs out.
    script->queue_bytes(test::concat({tx_report(1, 3, 0x01), tx_report(1, 4, 0x02)}));
    script->wait_on_idle(2);
    EXPECT_EQ(await_tx_report(device, 1, 3, in_ms(30)).error(), RequestError::no_answer());
    ASSERT_TRUE(device.tx_reports.contains(1));
    EXPECT_EQ(device.tx_reports.at(1).tag, 4);  // a report with another tag stays
    EXPECT_EQ(await_tx_report(device, 1, 4, in_ms(0)), std::uint8_t{0x02});
    // Every wait slice is capped by the 30 ms left until the deadline.
    for (auto slice : script->read_timeouts()) EXPECT_LE(slice, 30u);
}

TEST_F(EventsTest, AwaitTxReportTakesAReportInHandBeforeLookingAtTheLink) {
    // A stored report with the wanted tag is returned even when the link is latched, closed and
    // past its deadline. Taking it removes it, so the calls below find none.
    device.tx_reports[1] = TxReport{5, 0x07};
    device.link_error = "the device closed the connection";
    device.closed->store(true);
    EXPECT_EQ(await_tx_report(device, 1, 5, in_ms(-1)), std::uint8_t{0x07});
    // With no report in hand, a latched error comes before closed, and closed comes before a
    // passed deadline. None of these calls reads the link.
    EXPECT_EQ(await_tx_report(device, 1, 5, in_ms(1000)).error(),
              RequestError::link("the device closed the connection"));
    device.link_error.reset();
    EXPECT_EQ(await_tx_report(device, 1, 5, in_ms(1000)).error(), RequestError::closed());
    device.closed->store(false);
    EXPECT_EQ(await_tx_report(device, 1, 5, in_ms(-1)).error(), RequestError::no_answer());
    EXPECT_EQ(script->reads(), 0u);
}

TEST_F(EventsTest, AwaitTxReportLatchesAReadFailure) {
    // The first read fails, and await_tx_report both returns and latches the failure text.
    script->queue_read_error("the device closed the connection");
    EXPECT_EQ(await_tx_report(device, 1, 5, in_ms(1000)).error(),
              RequestError::link("the device closed the connection"));
    EXPECT_EQ(device.link_error, "the device closed the connection");
}

}  // namespace
}  // namespace zorvik
