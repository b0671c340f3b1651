// Scripted behaviour: every rule feature once, the emitted frames against the known vectors.
#include <gtest/gtest.h>

#include <thread>

#include "sim_harness.hpp"

namespace zorvik::sim::test {
namespace {

const Bytes CONNECT_CAN = cat(cat(u32le(protocol::CAN), u32le(0)), u32le(500000));

// A status override replies with that status and no data, skips the command, and is spent after
// one use, so the next connect opens channel 1.
TEST(SimScript, StatusOverrideRefusesWithoutRunningTheCommand) {
    SimCore sim;
    CoreHost host(sim);
    sim.script(cmd::CONNECT).status(status::FAILED);
    const Frame refused = host.call(0, cmd::CONNECT, CONNECT_CAN);
    EXPECT_EQ(status_of(refused), status::FAILED);
    EXPECT_TRUE(data_of(refused).empty());
    EXPECT_TRUE(sim.state().channels.empty());
    EXPECT_EQ(sim.pending_rules(), 0u);  // used once
    EXPECT_EQ(host.connect(protocol::CAN), 1);
}

TEST(SimScript, DataOverrideAndExplicitExecution) {
    SimCore sim;
    CoreHost host(sim);
    // Overriding the data alone also skips the command; execute(true) runs it and then replaces
    // its reply data, so channel 1 is opened but the answer is {7}.
    sim.script(cmd::CONNECT).data({});
    EXPECT_TRUE(data_of(host.call(0, cmd::CONNECT, CONNECT_CAN)).empty());
    EXPECT_TRUE(sim.state().channels.empty());
    sim.script(cmd::CONNECT).data({7}).execute(true);
    EXPECT_EQ(data_of(host.call(0, cmd::CONNECT, CONNECT_CAN)), Bytes{7});
    EXPECT_EQ(sim.state().channels.count(1), 1u);
}

TEST(SimScript, TruncatedAnswerMatchesTheVector) {
    SimCore sim;
    CoreHost host(sim);
    sim.script(cmd::PING).truncate(3);
    // request_bytes fixes the sequence number at 7, the one in the vector; truncate(3) cuts the
    // payload to 3 bytes.
    host.send_raw(request_bytes(7, 0, cmd::PING));
    EXPECT_EQ(host.take_bytes(), vec("response to seq 7: truncated (3-byte payload)"));
}

TEST(SimScript, NoAnswerOnceThenNormal) {
    SimCore sim;
    CoreHost host(sim);
    // The rule matches a disconnect on channel 2 only; no_answer drops the request without running
    // it and uses the rule up.
    sim.script(cmd::DISCONNECT).on_channel(2).no_answer();
    host.connect(protocol::CAN);
    host.connect(protocol::CAN);
    EXPECT_EQ(status_of(host.call(1, cmd::DISCONNECT)), 0);  // other channel: not matched
    // exchange returns nothing when no answer comes, where call would expect one.
    EXPECT_TRUE(host.exchange(2, cmd::DISCONNECT).empty());
    EXPECT_EQ(sim.state().channels.count(2), 1u);  // a lost request did nothing
    EXPECT_EQ(status_of(host.call(2, cmd::DISCONNECT)), 0);
}

TEST(SimScript, TimesAndPersistent) {
    SimCore sim;
    CoreHost host(sim);
    // times(2) covers two pings and then lapses; persistent() stays until clear_rules, after which
    // the default 12600 returns.
    sim.script(cmd::PING).times(2).status(1);
    sim.script(cmd::READ_VBATT).persistent().data(u32le(11000));
    EXPECT_EQ(status_of(host.call(0, cmd::PING)), 1);
    EXPECT_EQ(status_of(host.call(0, cmd::PING)), 1);
    EXPECT_EQ(status_of(host.call(0, cmd::PING)), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data_of(host.call(0, cmd::READ_VBATT)), u32le(11000));
    sim.clear_rules();
    EXPECT_EQ(data_of(host.call(0, cmd::READ_VBATT)), u32le(12600));
}

TEST(SimScript, LateAnswerIsOvertakenByLaterRequests) {
    SimCore sim;
    CoreHost host(sim);
    sim.script(cmd::GET_VERSION).delay(300ms);
    const auto start = Clock::now();
    const std::uint16_t late = host.send(0, cmd::GET_VERSION);
    // The delayed answer is held back; next_due reports when it is due.
    EXPECT_TRUE(host.take().empty());
    EXPECT_GE(host.link().next_due(), start + 300ms);
    const std::uint16_t quick = host.send(0, cmd::PING);
    // The ping sent later is answered first, and the delayed answer still arrives, with status 0.
    auto frames = host.wait(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].seq, quick);
    EXPECT_EQ(frames[1].seq, late);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(status_of(frames[1]), 0);
}

TEST(SimScript, ExtrasBeforeAndAfterTheAnswer) {
    SimCore sim;
    CoreHost host(sim);
    // In the stream: 10 garbage bytes, a damaged RX frame (bad CRC, skipped), a bus-fault event,
    // the real answer, a second answer with status 9 and the same seq, and then 00 5A.
    sim.script(cmd::PING)
        .before_garbage(10)
        .before(frames::rx_message(1, {1, 2, 3}).damaged())
        .before(frames::bus_fault(2, 1, 255, 12))
        .after(frames::response(9))  // a second answer with the same number
        .after_raw({0x00, 0x5A});
    const std::uint16_t seq = host.send(0, cmd::PING);
    auto frames = host.take();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].command, evt::LOSS_OR_FAULT);
    EXPECT_EQ(frames[1].frame_type, FrameType::Response);
    EXPECT_EQ(status_of(frames[1]), 0);
    EXPECT_EQ(frames[2].seq, seq);
    EXPECT_EQ(status_of(frames[2]), 9);
    EXPECT_EQ(host.decoder().bad_crc(), 1u);
    EXPECT_EQ(host.decoder().buffered(), 1u);  // the trailing 0x5A may start a magic
    EXPECT_EQ(host.decoder().skipped_bytes(), 10u + 19u + 1u);  // garbage, damaged frame, 0x00
}

TEST(SimScript, CloseInsteadOfAnswering) {
    SimCore sim;
    CoreHost host(sim);
    // The event written before is delivered, then the link is closed instead of answering, and a
    // later request gets nothing.
    sim.script(cmd::GET_SERIAL).before(frames::tx_report(1, 3, 0)).close_link();
    host.send(0, cmd::GET_SERIAL);
    auto frames = host.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, evt::TX_REPORT);
    EXPECT_TRUE(host.link().close_requested());
    EXPECT_TRUE(host.exchange(0, cmd::PING).empty());
}

TEST(SimScript, TransmitReportControl) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::ISO15765);
    const Bytes request = write_payload({0, 0, 7, 0xDF, 0x01, 0x0D});

    // With TIMEOUT in the report, the vehicle gets nothing, so take returns the response and a
    // report whose payload is the tag and then 9 0.
    sim.script(cmd::WRITE).tx_report_status(status::TIMEOUT);
    std::uint16_t seq = host.send(ch, cmd::WRITE, request);
    auto frames = host.take();
    ASSERT_EQ(frames.size(), 2u);  // given up: the vehicle never saw it
    EXPECT_EQ(frames[1].payload, (Bytes{static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8), 9, 0}));

    // With no report, the response is followed directly by the vehicle's answer.
    sim.script(cmd::WRITE).no_tx_report();
    host.send(ch, cmd::WRITE, request);
    frames = host.settle();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_type, FrameType::Response);
    EXPECT_EQ(frames[1].command, evt::RX_MESSAGE);

    // With the report delayed by 200 ms, only the response comes at once; the report and then the
    // vehicle's answer come later.
    sim.script(cmd::WRITE).tx_report_delay(200ms);
    const auto start = Clock::now();
    seq = host.send(ch, cmd::WRITE, request);
    frames = host.take();
    ASSERT_EQ(frames.size(), 1u);
    frames = host.wait(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(get_u16(frames[0].payload, 0), seq);
    EXPECT_EQ(frames[1].command, evt::RX_MESSAGE);
}

TEST(SimScript, EmittedEventsMatchTheVectors) {
    SimCore sim;
    // Emitting fails while no link is attached.
    EXPECT_FALSE(sim.emit_rx(1, {}));  // no link to take it
    CoreHost host(sim);
    auto expect = [&](bool sent, const char* vector) {
        EXPECT_TRUE(sent);
        EXPECT_EQ(host.take_bytes(), vec(vector)) << vector;
    };
    expect(sim.emit_rx(1, {0, 0, 7, 0xE8, 0x10, 0x14, 0x49, 0x02, 0x01, 0x31, 0x47, 0x31}),
           "event rx message on device channel 1, seq 0 (11-bit): 00 00 07 E8 10 14 49 02 01 31 47 31");
    expect(sim.emit_rx(2, {0x18, 0xDA, 0xF1, 0x10, 0x03, 0x7F, 0x22, 0x31}, true),
           "event rx message on device channel 2, seq 1 (29-bit mark): 18 DA F1 10 03 7F 22 31");
    expect(sim.emit_rx(1, {}), "event rx message on device channel 1, empty payload");
    expect(sim.emit_loss(1, 5, true), "event loss kind 4 on channel 1: 5 lost, FIFO overrun (byte 3 bit 1)");
    expect(sim.emit_abandoned(1, 1, 0), "event loss kind 5 on channel 1: abandon code 1, pair index 0");
    expect(sim.emit_bus_fault(2, 1, 255, 12),
           "event bus fault kind 1 (bus-off) on channel 2: tx errors 255, rx errors 12, present");
    expect(sim.emit_bus_fault_cleared(3, 1), "event bus fault kind 1 cleared on channel 3");
    expect(sim.emit_tx_report(1, 5, 0), "event tx report on channel 1: tag 5, status 0");
    // emit_event with a hand-made payload produces the same kind of frame as emit_tx_report.
    expect(sim.emit_event(1, evt::TX_REPORT, 0, {6, 0, 9, 0}), "event tx report on channel 1: tag 6, status 9");
}

TEST(SimScript, RecordsEveryRequestInOrder) {
    SimCore sim;
    CoreHost host(sim, LinkKind::Serial);
    sim.script(cmd::PING).no_answer();
    host.send(0, cmd::PING);
    host.send_raw(vec("request write on device channel 1: TxFlags 0x40, DataSize 7, 00 00 07 DF 02 09 02, seq 5"));
    // A frame sent to the unit that is not a request is not recorded.
    host.send_raw(*encode_frame(FrameType::Event, 9, 0, evt::RX_MESSAGE, {}));  // not a request
    const auto records = sim.requests();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].command, cmd::PING);
    EXPECT_EQ(records[1].command, cmd::WRITE);
    EXPECT_EQ(records[1].channel, 1);
    EXPECT_EQ(records[1].seq, 5);
    // The write's payload is TxFlags (4), DataSize (4) and 7 data bytes: 15 in all.
    EXPECT_EQ(records[1].payload.size(), 15u);
    EXPECT_EQ(records[1].link, LinkKind::Serial);
    EXPECT_EQ(records[1].link_number, 1u);
}

TEST(SimScript, WaitForRequestFromAnotherThread) {
    SimCore sim;
    CoreHost host(sim);
    // With no request yet, the wait times out and returns false.
    EXPECT_FALSE(sim.wait_for_request(cmd::PING, 10ms));
    std::thread sender([&] {
        // The sender sleeps first, so the wait below has started before either ping is sent; the
        // count argument of 2 waits for both.
        std::this_thread::sleep_for(20ms);
        host.send(0, cmd::PING);
        host.send(0, cmd::PING);
    });
    EXPECT_TRUE(sim.wait_for_request(cmd::PING, 2000ms, 2));
    sender.join();
}

TEST(SimScript, FloodCountsAndNumbersItsFrames) {
    SimCore sim;
    CoreHost host(sim);
    FloodOptions flood;
    flood.channel = 2;
    flood.count = 1000;
    flood.numbered = true;
    flood.ext_id = true;
    sim.start_flood(flood);
    // The rule has no modifiers; the ping's response must still come before all 1000 flood frames.
    sim.script(cmd::PING);  // answers keep priority over the flood
    const std::uint16_t seq = host.send(0, cmd::PING);
    auto frames = host.wait(1001);
    ASSERT_EQ(frames.size(), 1001u);
    EXPECT_EQ(frames[0].seq, seq);
    EXPECT_EQ(frames[0].frame_type, FrameType::Response);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const Frame& f = frames[i + 1];
        ASSERT_EQ(f.command, evt::RX_MESSAGE);
        ASSERT_EQ(f.channel, 2);
        // ext_id marks each frame as 29-bit (seq 1), and with numbered the bytes from offset 4
        // count up from 0.
        ASSERT_EQ(f.seq, 1);
        ASSERT_EQ(get_u32(f.payload, 4), i);
    }
    EXPECT_EQ(sim.flood_sent(), 1000u);
    // The flood stops by itself once count frames are sent.
    EXPECT_FALSE(sim.flooding());
}

TEST(SimScript, RateLimitedFloodKeepsItsRate) {
    SimCore sim;
    CoreHost host(sim);
    FloodOptions flood;
    flood.frames_per_second = 100;
    sim.start_flood(flood);
    // At 100 frames per second, 5 frames arrive within the wait, and fewer than 150 come in that
    // time.
    auto frames = host.wait(5, 2000ms);
    EXPECT_GE(frames.size(), 5u);
    EXPECT_LT(frames.size(), 150u);  // not the full speed of the link
    sim.stop_flood();
    EXPECT_FALSE(sim.flooding());
}

}  // namespace
}  // namespace zorvik::sim::test
