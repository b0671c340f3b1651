// What the simulated unit answers when nothing is scripted: the replies other layers rely on.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim_harness.hpp"

namespace zorvik::sim::test {
namespace {

// The whole bytes the unit sends for one request frame given as a vector.
Bytes answer_to(CoreHost& host, const std::string& request) {
    // The request goes in raw, so the sequence number is the one written in the vector and not one
    // CoreHost picks; take_bytes then returns everything the unit has written by then, which can
    // be more than one frame, as the write below shows.
    host.send_raw(vec(request));
    return host.take_bytes();
}

// Each reply is compared byte for byte with its named vector; the decoder is only brought in once
// an answer holds more than one frame.
TEST(SimAnswers, KnownVectorsByteForByte) {
    SimCore sim;
    CoreHost host(sim);
    EXPECT_EQ(answer_to(host, "request ping, seq 1, channel 0"),
              vec("response to seq 1: status 0, reserved 0, no data"));
    EXPECT_EQ(answer_to(host, "request get version, seq 2"),
              vec("response to seq 2: get version, hw rev 3, ESP 1.0.4, STM32 2.0.10, protocols 0x3F"));
    EXPECT_EQ(answer_to(host, "request connect ISO15765 flags 0 baud 500000, seq 3"),
              vec("response to seq 3: status 0, device channel 1"));
    // The write is answered, then reported on with its own sequence number as the tag; 02 09 02
    // is no OBD request the vehicle knows, so nothing else follows.
    auto write = answer_to(host, "request write on device channel 1: TxFlags 0x40, DataSize 7, 00 00 07 DF 02 09 02, seq 5");
    // One decoder is kept for the write, the TP2.0 connect and the disconnect, so any bytes left
    // over from one push would carry into the next.
    FrameDecoder decoder;
    auto frames = decoder.push(write);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frame_type, FrameType::Response);
    EXPECT_EQ(frames[0].seq, 5);
    EXPECT_EQ(status_of(frames[0]), 0);
    EXPECT_EQ(data_of(frames[0]), Bytes{0});  // accepted: a transmit report follows
    // The response to the write is 21 bytes long, so everything after it must be exactly the
    // transmit report vector.
    EXPECT_EQ(Bytes(write.begin() + 21, write.end()), vec("event tx report on channel 1: tag 5, status 0"));

    // Channel 1 is still open from the ISO 15765 connect, so the lowest free channel, 2, is handed
    // out.
    auto tp20 = decoder.push(answer_to(host, "request connect TP2.0 (0x800E) flags 0x100 baud 500000, seq 4"));
    ASSERT_EQ(tp20.size(), 1u);
    EXPECT_EQ(data_of(tp20[0]), Bytes{2});
    // 65535 is the top of the 16-bit sequence range; it must come back unchanged in the reply.
    auto disc = decoder.push(answer_to(host, "request disconnect on device channel 1, seq 65535"));
    ASSERT_EQ(disc.size(), 1u);
    EXPECT_EQ(disc[0].seq, 65535);
    EXPECT_EQ(status_of(disc[0]), 0);
    // Disconnecting removes the channel from the unit's state, not just its traffic.
    EXPECT_EQ(sim.state().channels.count(1), 0u);
}

// host.connect returns the channel number from the reply, so the loop also checks the order: 1, 2,
// ... 8.
TEST(SimAnswers, ChannelsAreHandedOutLowestFreeFirstUpToEight) {
    SimCore sim;
    CoreHost host(sim);
    for (std::uint8_t expected = 1; expected <= 8; ++expected) EXPECT_EQ(host.connect(protocol::CAN), expected);
    // The CONNECT payload is protocol, flags and baud rate, each as a little-endian u32.
    const Bytes connect = cat(cat(u32le(protocol::CAN), u32le(0)), u32le(500000));
    EXPECT_EQ(status_of(host.call(0, cmd::CONNECT, connect)), status::EXCEEDED_LIMIT);
    // Freeing channel 3 leaves it as the only free number, so the next connect must reuse it
    // rather than fail.
    EXPECT_EQ(status_of(host.call(3, cmd::DISCONNECT)), 0);
    EXPECT_EQ(host.connect(protocol::ISO15765), 3);
    EXPECT_EQ(sim.state().channels.at(3).protocol, protocol::ISO15765);
    // The open's sweep disconnects channels that may not exist: refused, not ignored.
    EXPECT_EQ(status_of(host.call(9, cmd::DISCONNECT)), status::INVALID_CHANNEL_ID);
    // Channel 0 carries unit-level commands such as CONNECT and MODE; a write there has no device
    // channel and is refused.
    EXPECT_EQ(status_of(host.call(0, cmd::WRITE, write_payload({0, 0, 7, 0xDF}))), status::INVALID_CHANNEL_ID);
}

TEST(SimAnswers, ConnectRefusals) {
    struct Case {
        std::uint32_t protocol, flags, baud;
        std::uint8_t status;
    };
    // Refusals open no channel, so every row can share one host; the one accepted row is last and
    // so cannot take a channel that a later row would need.
    const Case cases[] = {
        {1, 0, 500000, status::INVALID_PROTOCOL_ID},
        {protocol::CAN, 0x4000, 500000, status::INVALID_FLAGS},
        {protocol::CAN, 0, 0, status::INVALID_BAUDRATE},
        {protocol::ISO9141, 0, 500000, status::INVALID_BAUDRATE},
        {protocol::ISO9141, ISO9141_NO_CHECKSUM, 10400, status::NOERROR},
    };
    SimCore sim;
    CoreHost host(sim);
    for (const Case& c : cases) {
        // The trace shows only the protocol, and two rows share CAN and two share ISO 9141, so a
        // failure names the protocol but not the row.
        SCOPED_TRACE(c.protocol);
        EXPECT_EQ(status_of(host.call(0, cmd::CONNECT, cat(cat(u32le(c.protocol), u32le(c.flags)), u32le(c.baud)))), c.status);
    }
}

TEST(SimAnswers, UsbModeRefusesConnectOverTcpOnly) {
    SimCore sim;
    CoreHost tcp(sim, LinkKind::Tcp);
    // MODE with a payload sets the mode; MODE with none reads it back, here 0.
    EXPECT_EQ(status_of(tcp.call(0, cmd::MODE, {0})), 0);
    EXPECT_EQ(data_of(tcp.call(0, cmd::MODE)), Bytes{0});
    const Bytes connect = cat(cat(u32le(protocol::ISO15765), u32le(0)), u32le(500000));
    // In this mode a connect over TCP is refused and opens nothing, while the same SimCore still
    // accepts one from a serial link below.
    EXPECT_EQ(status_of(tcp.call(0, cmd::CONNECT, connect)), status::NOT_SUPPORTED);
    EXPECT_TRUE(sim.state().channels.empty());
    CoreHost usb(sim, LinkKind::Serial);
    EXPECT_EQ(usb.connect(protocol::ISO15765), 1);
}

// A written ISO 15765 message, its answer from the vehicle as one reassembled message.
std::vector<Frame> obd(CoreHost& host, std::uint8_t ch, const Bytes& message, std::uint32_t tx_flags = 0) {
    // The first frame is the write's response and the second its transmit report; only what
    // follows them is the vehicle's answer.
    const std::uint16_t seq = host.send(ch, cmd::WRITE, write_payload(message, tx_flags));
    auto frames = host.settle();
    EXPECT_GE(frames.size(), 2u);
    // On too few frames, an empty result is returned so the caller's size check fails instead of
    // reading past the end.
    if (frames.size() < 2) return {};
    EXPECT_EQ(frames[0].frame_type, FrameType::Response);
    EXPECT_EQ(frames[1].command, evt::TX_REPORT);
    // The report's first two bytes are the tag, here the write's own sequence number.
    EXPECT_EQ(get_u16(frames[1].payload, 0), seq);
    return {frames.begin() + 2, frames.end()};
}

TEST(SimVehicle, AnswersObdRequestsFrom7E8) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::ISO15765);
    const std::string vin = "1ZVBP8AM5E5123456";
    struct Case {
        Bytes request, answer;
    };
    // Requests go both to 7DF and to 7E0, and every answer in this table comes from 7E8.
    const Case cases[] = {
        {{0, 0, 7, 0xDF, 0x09, 0x02}, cat({0, 0, 7, 0xE8, 0x49, 0x02, 0x01}, Bytes(vin.begin(), vin.end()))},
        {{0, 0, 7, 0xDF, 0x01, 0x00}, {0, 0, 7, 0xE8, 0x41, 0x00, 0x88, 0x18, 0x00, 0x00}},
        {{0, 0, 7, 0xE0, 0x01, 0x0C}, {0, 0, 7, 0xE8, 0x41, 0x0C, 0x0C, 0x80}},  // 800 rpm
        {{0, 0, 7, 0xDF, 0x01, 0x0D}, {0, 0, 7, 0xE8, 0x41, 0x0D, 0x00}},
        {{0, 0, 7, 0xDF, 0x01, 0x05}, {0, 0, 7, 0xE8, 0x41, 0x05, 130}},  // 90 degrees C
        {{0, 0, 7, 0xE0, 0x22, 0xF1, 0x90}, {0, 0, 7, 0xE8, 0x7F, 0x22, 0x11}},
    };
    for (const Case& c : cases) {
        auto rx = obd(host, ch, c.request);
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].command, evt::RX_MESSAGE);
        EXPECT_EQ(rx[0].channel, ch);
        EXPECT_EQ(rx[0].seq, 0);  // 11-bit
        EXPECT_EQ(rx[0].payload, c.answer);
    }
    EXPECT_TRUE(obd(host, ch, {0, 0, 7, 0xDF, 0x01, 0x42}).empty());  // unsupported PID: silence
    // The request from the last row, sent to 7DF instead of 7E0, gets no answer at all.
    EXPECT_TRUE(obd(host, ch, {0, 0, 7, 0xDF, 0x22, 0xF1, 0x90}).empty());
    // bus_traffic holds what the unit put on the bus: one entry per write (six rows and the two
    // silent requests), with the ECU's answers not included.
    ASSERT_EQ(sim.bus_traffic().size(), 8u);
    EXPECT_EQ(sim.bus_traffic()[0].data, (Bytes{0, 0, 7, 0xDF, 0x09, 0x02}));
}

// The vehicle whose OBD is on this channel protocol (11-bit identifiers on CAN).
ObdProtocol obd_protocol_of(std::uint32_t channel_protocol) {
    if (channel_protocol == protocol::ISO9141) return ObdProtocol::Iso9141;
    if (channel_protocol == protocol::ISO14230) return ObdProtocol::Iso14230;
    return ObdProtocol::Iso15765_11bit;
}

// Only the vehicle's OBD protocol changes; every other setting keeps the UnitState default.
UnitState vehicle_on(ObdProtocol protocol) {
    UnitState unit;
    unit.vehicle.obd_protocol = protocol;
    return unit;
}

// The vehicle's OBD is on one protocol, as on a car: a request in each protocol's form (supported
// PIDs, 01 00) is answered there only, and a K-line initialisation only on the vehicle's K-line
// protocol; elsewhere no ECU answers it (status 0x09).
TEST(SimVehicle, AnswersOnItsOneProtocolOnly) {
    using P = ObdProtocol;
    const Bytes pids = {0x41, 0x00, 0x88, 0x18, 0x00, 0x00};
    struct Bus {
        const char* what;
        std::uint32_t protocol, flags, baud;
        Bytes request, answer;
        std::optional<P> heard_by;
    };
    // On plain CAN the request and the answer carry their own length byte and the answer is padded
    // to eight data bytes; the ISO 15765 rows leave that to the channel. The 250 kbit/s row has no
    // heard_by, so no vehicle choice answers it.
    const Bus buses[] = {
        {"CAN", protocol::CAN, 0, 500000, {0, 0, 7, 0xDF, 0x02, 0x01, 0x00}, cat({0, 0, 7, 0xE8, 0x06}, cat(pids, {0})),
         P::Iso15765_11bit},
        {"ISO 15765 11-bit", protocol::ISO15765, 0, 500000, {0, 0, 7, 0xDF, 0x01, 0x00}, cat({0, 0, 7, 0xE8}, pids),
         P::Iso15765_11bit},
        {"ISO 15765 29-bit", protocol::ISO15765, CAN_29BIT_ID, 500000, {0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00},
         cat({0x18, 0xDA, 0xF1, 0x10}, pids), P::Iso15765_29bit},
        {"ISO 15765 11-bit at 250 kbit/s", protocol::ISO15765, 0, 250000, {0, 0, 7, 0xDF, 0x01, 0x00}, {},
         std::nullopt},
        {"ISO 9141", protocol::ISO9141, 0, 10400, {0x68, 0x6A, 0xF1, 0x01, 0x00}, cat({0x48, 0x6B, 0x10}, pids),
         P::Iso9141},
        {"ISO 14230", protocol::ISO14230, 0, 10400, {0xC2, 0x33, 0xF1, 0x01, 0x00}, cat({0x86, 0xF1, 0x10}, pids),
         P::Iso14230},
    };
    struct Init {
        const char* what;
        std::uint32_t protocol;
        std::uint8_t command;
        Bytes payload, answer;
        std::optional<P> answered_by;  // nothing: refused on that protocol whatever the vehicle
    };
    const Init inits[] = {
        {"five-baud on ISO 9141", protocol::ISO9141, cmd::FIVE_BAUD_INIT, {0x33}, {0x08, 0x08}, P::Iso9141},
        {"five-baud on ISO 14230", protocol::ISO14230, cmd::FIVE_BAUD_INIT, {0x33}, {0xEF, 0x8F}, P::Iso14230},
        {"fast on ISO 14230", protocol::ISO14230, cmd::FAST_INIT, {0xC1, 0x33, 0xF1, 0x81, 0x66},
         {0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3}, P::Iso14230},
        {"fast on ISO 9141", protocol::ISO9141, cmd::FAST_INIT, {0xC1, 0x33, 0xF1, 0x81, 0x66}, {}, std::nullopt},
        {"five-baud on CAN", protocol::CAN, cmd::FIVE_BAUD_INIT, {0x33}, {}, std::nullopt},
    };
    // Each vehicle gets a fresh SimCore. The six bus channels are never disconnected, and each
    // init connects and then disconnects its own, so seven channels are open at most, under the
    // limit of eight.
    for (const P choice : OBD_PROTOCOLS) {
        SCOPED_TRACE(obd_protocol_name(choice));
        SimCore sim(vehicle_on(choice));
        CoreHost host(sim);
        for (const Bus& b : buses) {
            SCOPED_TRACE(b.what);
            const std::uint8_t ch = host.connect(b.protocol, b.flags, b.baud);
            const auto rx = obd(host, ch, b.request);
            // A nullopt heard_by never equals choice, so the 250 kbit/s row always expects
            // silence.
            if (b.heard_by != choice) {
                EXPECT_TRUE(rx.empty());
                continue;
            }
            ASSERT_EQ(rx.size(), 1u);
            EXPECT_EQ(rx[0].payload, b.answer);
            // Bit 0 of the received frame's seq marks a 29-bit identifier; only the 29-bit row
            // sets CAN_29BIT_ID.
            EXPECT_EQ(rx[0].seq & 1, b.flags & CAN_29BIT_ID ? 1 : 0);
        }
        for (const Init& i : inits) {
            SCOPED_TRACE(i.what);
            // CAN channels open at 500000 baud and K-line channels at 10400, the rates the earlier
            // refusals test accepts.
            const std::uint8_t ch = host.connect(i.protocol, 0, i.protocol == protocol::CAN ? 500000 : 10400);
            const Frame got = host.call(ch, i.command, i.payload);
            // There are three outcomes: an init the channel protocol never offers gets
            // NOT_SUPPORTED; one on the vehicle's own protocol gets the key bytes; one on another
            // K-line protocol gets TIMEOUT.
            if (!i.answered_by) {
                EXPECT_EQ(status_of(got), status::NOT_SUPPORTED);
            } else if (i.answered_by == choice) {
                EXPECT_EQ(status_of(got), status::NOERROR);
                EXPECT_EQ(data_of(got), i.answer);
            } else {
                EXPECT_EQ(status_of(got), status::TIMEOUT);  // no ECU answered
            }
            EXPECT_EQ(status_of(host.call(ch, cmd::DISCONNECT)), 0);
        }
    }
}

TEST(SimVehicle, ProtocolNamesRoundTrip) {
    // obd_protocol_named must undo obd_protocol_name for every protocol in OBD_PROTOCOLS.
    for (const ObdProtocol p : OBD_PROTOCOLS) EXPECT_EQ(obd_protocol_named(obd_protocol_name(p)), p);
    EXPECT_EQ(obd_protocol_named("iso15765-11bit"), ObdProtocol::Iso15765_11bit);
    EXPECT_EQ(UnitState{}.vehicle.obd_protocol, ObdProtocol::Iso15765_11bit);  // what --help calls the default
    // Lookup is exact: it fails on the empty string, on a name missing its suffix, on different
    // case, on a trailing space and on an unknown name.
    for (const char* wrong : {"", "iso15765", "ISO9141", "iso14230 ", "j1850"}) {
        EXPECT_EQ(obd_protocol_named(wrong), std::nullopt) << wrong;
    }
}

TEST(SimVehicle, AnswersWithEachProtocolsHeaders) {
    const std::string vin = "1ZVBP8AM5E5123456";
    // Builds one ISO 14230 VIN piece: the header byte, F1, 10, 49 02, the piece number n, the
    // padding bytes in head, then count VIN characters from index from. The five pieces below take
    // 1 + 4 × 4 = 17 characters, the whole VIN.
    const auto piece = [&](std::uint8_t header, std::uint8_t n, Bytes head, std::size_t from, std::size_t count) {
        Bytes out = cat({header, 0xF1, 0x10, 0x49, 0x02, n}, head);
        return cat(out, Bytes(vin.begin() + static_cast<std::ptrdiff_t>(from),
                              vin.begin() + static_cast<std::ptrdiff_t>(from + count)));
    };
    struct Case {
        const char* what;
        std::uint32_t protocol, baud;
        Bytes request;
        std::vector<Bytes> answers;
    };
    // An empty answers list means silence is expected: the VIN over plain CAN needs more than one
    // frame, and the ISO 9141 request with F0 in place of F1 is ignored.
    const Case cases[] = {
        {"CAN single frame", protocol::CAN, 500000, {0, 0, 7, 0xDF, 0x02, 0x01, 0x01, 0, 0, 0, 0, 0},
         {{0, 0, 7, 0xE8, 0x06, 0x41, 0x01, 0x00, 0x07, 0x65, 0x00, 0x00}}},
        {"CAN, no DTCs", protocol::CAN, 500000, {0, 0, 7, 0xE0, 0x01, 0x03}, {{0, 0, 7, 0xE8, 0x02, 0x43, 0x00, 0, 0, 0, 0, 0}}},
        {"CAN, VIN is more than one frame", protocol::CAN, 500000, {0, 0, 7, 0xDF, 0x02, 0x09, 0x02}, {}},
        {"ISO 15765, clear DTCs", protocol::ISO15765, 500000, {0, 0, 7, 0xDF, 0x04}, {{0, 0, 7, 0xE8, 0x44}}},
        {"ISO 15765, permanent DTCs", protocol::ISO15765, 500000, {0, 0, 7, 0xDF, 0x0A}, {{0, 0, 7, 0xE8, 0x4A, 0x00}}},
        {"ISO 9141", protocol::ISO9141, 10400, {0x68, 0x6A, 0xF1, 0x01, 0x0D}, {{0x48, 0x6B, 0x10, 0x41, 0x0D, 0x00}}},
        {"ISO 9141, pending DTCs", protocol::ISO9141, 10400, {0x68, 0x6A, 0xF1, 0x07},
         {{0x48, 0x6B, 0x10, 0x47, 0, 0, 0, 0, 0, 0}}},
        {"ISO 9141, other header", protocol::ISO9141, 10400, {0x68, 0x6A, 0xF0, 0x01, 0x0D}, {}},
        {"ISO 14230 functional", protocol::ISO14230, 10400, {0xC2, 0x33, 0xF1, 0x01, 0x00},
         {{0x86, 0xF1, 0x10, 0x41, 0x00, 0x88, 0x18, 0x00, 0x00}}},
        {"ISO 14230 physical, unknown service", protocol::ISO14230, 10400, {0x81, 0x10, 0xF1, 0x22},
         {{0x83, 0xF1, 0x10, 0x7F, 0x22, 0x11}}},
        {"ISO 14230 VIN in five pieces", protocol::ISO14230, 10400, {0xC2, 0x33, 0xF1, 0x09, 0x02},
         {piece(0x87, 1, {0, 0, 0}, 0, 1), piece(0x87, 2, {}, 1, 4), piece(0x87, 3, {}, 5, 4),
          piece(0x87, 4, {}, 9, 4), piece(0x87, 5, {}, 13, 4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The vehicle is put on the case's own protocol, so every request is one it is meant to
        // hear.
        SimCore sim(vehicle_on(obd_protocol_of(c.protocol)));
        CoreHost host(sim);
        const std::uint8_t ch = host.connect(c.protocol, 0, c.baud);
        const auto rx = obd(host, ch, c.request);
        ASSERT_EQ(rx.size(), c.answers.size());
        for (std::size_t i = 0; i < rx.size(); ++i) {
            EXPECT_EQ(rx[i].seq, 0);
            EXPECT_EQ(rx[i].payload, c.answers[i]);
        }
    }
}

// The copy goes out with the transmission; the ECU answers after its response time.
TEST(SimVehicle, AnswersComeAfterTheResponseTimeAndTheCopy) {
    struct Case {
        std::uint32_t protocol, baud;
        Bytes request;
        std::chrono::milliseconds response_time;
    };
    // Each protocol's wait comes from the default UnitState, so changing a default changes what
    // this test demands.
    const Case cases[] = {
        {protocol::ISO15765, 500000, {0, 0, 7, 0xDF, 0x01, 0x0D}, UnitState{}.vehicle.can_response_time},
        {protocol::ISO14230, 10400, {0xC2, 0x33, 0xF1, 0x01, 0x0D}, UnitState{}.vehicle.kline_response_time},
    };
    EXPECT_GE(UnitState{}.vehicle.kline_response_time, 25ms);  // P2 on the K-line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        SimCore sim(vehicle_on(obd_protocol_of(c.protocol)));
        CoreHost host(sim);
        const std::uint8_t ch = host.connect(c.protocol, 0, c.baud);
        // Loopback is on so that the request's own copy comes back as an RX message, between the
        // transmit report and the ECU's answer.
        EXPECT_EQ(status_of(host.call(ch, cmd::SET_CONFIG, cat(u32le(PARAM_LOOPBACK), u32le(1)))), 0);
        // The time is taken before the send, so the check below covers the whole path from request
        // to answer.
        const auto sent = Clock::now();
        host.send(ch, cmd::WRITE, write_payload(c.request));
        // The order in the stream, not when each frame was taken: a slow build may take them
        // all at once.
        const auto frames = host.settle();
        ASSERT_EQ(frames.size(), 4u);  // response, transmit report, copy, the ECU's answer
        EXPECT_EQ(frames[1].command, evt::TX_REPORT);
        EXPECT_EQ(frames[2].command, evt::RX_MESSAGE);
        EXPECT_EQ(frames[2].payload, c.request);
        EXPECT_EQ(frames[3].command, evt::RX_MESSAGE);
        EXPECT_NE(frames[3].payload, c.request);
        // Once every frame is in, at least the response time has passed since the send.
        EXPECT_GE(Clock::now() - sent, c.response_time);
    }
}

TEST(SimVehicle, CanEchoIsOffUntilEnabled) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::CAN);
    // With echo off, a CAN frame the vehicle does not know gets no answer.
    EXPECT_TRUE(obd(host, ch, {0, 0, 1, 0x23, 0xAA}).empty());
    sim.update([](UnitState& u) { u.vehicle.can_echo = true; });
    auto rx = obd(host, ch, {0, 0, 1, 0x23, 0xAA}, CAN_29BIT_ID);
    ASSERT_EQ(rx.size(), 1u);
    // The echo comes back on the identifier plus 8: 0x123 becomes 0x12B.
    EXPECT_EQ(rx[0].payload, (Bytes{0, 0, 1, 0x2B, 0xAA}));
    EXPECT_EQ(rx[0].seq, 1);  // TxFlags asked for a 29-bit id
}

// The layout is filter type, then the mask, pattern and flow-control lengths as little-endian
// u32s, then the three byte strings, then a trailing u32 of 0.
Bytes filter_payload(std::uint32_t type, const Bytes& mask, const Bytes& pattern, const Bytes& fc = {}) {
    Bytes p = cat(cat(cat(u32le(type), u32le(std::uint32_t(mask.size()))), u32le(std::uint32_t(pattern.size()))),
                  u32le(std::uint32_t(fc.size())));
    return cat(cat(cat(cat(p, mask), pattern), fc), u32le(0));
}

TEST(SimChannels, FiltersDecideWhatTheVehicleAnswersReach) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::ISO15765);
    const Bytes all = {0xFF, 0xFF, 0xFF, 0xFF};
    // A type 1 filter that matches only 7E9 gets id 1 and keeps 7E8's answer out.
    const Frame first = host.call(ch, cmd::START_FILTER, filter_payload(1, all, {0, 0, 7, 0xE9}));
    EXPECT_EQ(data_of(first), Bytes{1});
    EXPECT_TRUE(obd(host, ch, {0, 0, 7, 0xDF, 0x01, 0x0D}).empty());  // 7E8 does not pass
    // A type 3 filter with 7E8 as pattern and 7E0 as flow-control id gets id 2 and lets the answer
    // through.
    const Frame fc = host.call(ch, cmd::START_FILTER, filter_payload(3, all, {0, 0, 7, 0xE8}, {0, 0, 7, 0xE0}));
    EXPECT_EQ(data_of(fc), Bytes{2});
    EXPECT_EQ(obd(host, ch, {0, 0, 7, 0xDF, 0x01, 0x0D}).size(), 1u);
    EXPECT_EQ(status_of(host.call(ch, cmd::STOP_FILTER, {1})), 0);
    // Stopping the same id twice is refused the second time.
    EXPECT_EQ(status_of(host.call(ch, cmd::STOP_FILTER, {1})), status::INVALID_FILTER_ID);
    // The freed id 1 is handed out again. Its type 2 filter on 7E8 stops the answer even though
    // filter 2 still matches it.
    EXPECT_EQ(data_of(host.call(ch, cmd::START_FILTER, filter_payload(2, all, {0, 0, 7, 0xE8}))), Bytes{1});
    EXPECT_TRUE(obd(host, ch, {0, 0, 7, 0xDF, 0x01, 0x0D}).empty());  // blocked
    EXPECT_EQ(status_of(host.call(ch, cmd::CLEAR_FILTERS)), 0);
    EXPECT_TRUE(sim.state().channels.at(ch).filters.empty());
    // Refusals: mask and pattern of different sizes, flow control on plain CAN.
    EXPECT_EQ(status_of(host.call(ch, cmd::START_FILTER, filter_payload(1, all, {0, 0, 7}))), status::INVALID_MSG);
    const std::uint8_t can = host.connect(protocol::CAN);
    // A type 3 filter, which carries a flow-control part, is refused on a plain CAN channel.
    EXPECT_EQ(status_of(host.call(can, cmd::START_FILTER, filter_payload(3, all, all, all))), status::INVALID_FILTER_ID);
}

TEST(SimChannels, PeriodicIdsAndLimits) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::CAN);
    const Bytes msg = {0, 0, 7, 0xDF, 0x3E};
    // Each start replies with the new periodic's id, lowest free first.
    EXPECT_EQ(data_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), msg))), Bytes{1});
    EXPECT_EQ(data_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), msg))), Bytes{2});
    // An interval of 4 is refused, and so is a 13-byte message (4 id bytes and 9 data bytes),
    // while the 5-byte msg is accepted.
    EXPECT_EQ(status_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(4), msg))), status::INVALID_TIME_INTERVAL);
    EXPECT_EQ(status_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), Bytes(13, 0)))), status::INVALID_MSG);
    EXPECT_EQ(status_of(host.call(ch, cmd::STOP_PERIODIC, {1})), 0);
    EXPECT_EQ(status_of(host.call(ch, cmd::STOP_PERIODIC, {1})), status::INVALID_MSG_ID);
    // The freed id 1 is reused, leaving ids 1 and 2 running.
    EXPECT_EQ(data_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), msg))), Bytes{1});
    // The loop's results are unchecked; if each start is accepted, ten periodics are running, and
    // the next start must hit the limit.
    for (int i = 0; i < 8; ++i) host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), msg));
    EXPECT_EQ(status_of(host.call(ch, cmd::START_PERIODIC, cat(u32le(1000), msg))), status::EXCEEDED_LIMIT);
    EXPECT_EQ(status_of(host.call(ch, cmd::CLEAR_PERIODIC)), 0);
    EXPECT_TRUE(sim.state().channels.at(ch).periodics.empty());
}

TEST(SimChannels, ConfigParametersAndLoopback) {
    SimCore sim;
    CoreHost host(sim);
    const std::uint8_t ch = host.connect(protocol::CAN, 0, 250000);
    EXPECT_EQ(status_of(host.call(ch, cmd::SET_CONFIG, cat(u32le(PARAM_LOOPBACK), u32le(1)))), 0);
    // GET_CONFIG takes (parameter, value) pairs with the values left 0 and returns the same pairs
    // filled in; the reply shows PARAM_DATA_RATE as 1 and PARAM_LOOPBACK as 3.
    const Frame got = host.call(ch, cmd::GET_CONFIG, cat(cat(u32le(PARAM_DATA_RATE), u32le(0)),
                                                         cat(u32le(PARAM_LOOPBACK), u32le(0))));
    EXPECT_EQ(data_of(got), cat(cat(u32le(1), u32le(250000)), cat(u32le(3), u32le(1))));
    // SET_CONFIG must be given whole 8-byte pairs; 7 bytes are refused.
    EXPECT_EQ(status_of(host.call(ch, cmd::GET_CONFIG, cat(u32le(0x02), u32le(0)))), status::NOT_SUPPORTED);
    EXPECT_EQ(status_of(host.call(ch, cmd::SET_CONFIG, Bytes(7, 0))), status::INVALID_MSG);
    // With loopback on and echo off, the only received frame is the copy of the write itself.
    auto rx = obd(host, ch, {0, 0, 1, 0x23, 0x55});
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].payload, (Bytes{0, 0, 1, 0x23, 0x55}));
}

TEST(SimSettings, IdentityAndStatusReplies) {
    SimCore sim;
    CoreHost host(sim, LinkKind::Serial);
    // The serial is 16 bytes: 10 characters followed by zero fill.
    const Bytes serial = data_of(host.call(0, cmd::GET_SERIAL));
    ASSERT_EQ(serial.size(), 16u);
    EXPECT_EQ(std::string(serial.begin(), serial.begin() + 10), "ZV24A00123");
    EXPECT_EQ(serial.back(), 0);
    // Bit 0x10 of the first status byte is set while the passkey is still the factory one; it is
    // cleared after the passkey changes.
    EXPECT_EQ(data_of(host.call(0, cmd::GET_STATUS)), (Bytes{0x10, 0, 0, 0}));
    EXPECT_EQ(data_of(host.call(0, cmd::READ_VBATT)), u32le(12600));
    EXPECT_EQ(data_of(host.call(0, cmd::GET_PASSKEY)), u32le(FACTORY_PASSKEY));
    const Bytes creds = data_of(host.call(0, cmd::GET_CREDENTIALS));
    // The credentials are 96 bytes; the first field ends by byte 31, and the passphrase starts at
    // byte 32 as a zero-terminated string.
    ASSERT_EQ(creds.size(), 96u);
    EXPECT_EQ(std::string(creds.begin(), creds.begin() + 7), "ZORVIK-");
    EXPECT_EQ(creds[31], 0);
    EXPECT_EQ(status_of(host.call(0, 0x55)), status::NOT_SUPPORTED);  // not in the catalogue
    // Even an unknown command gets a 4-byte payload back.
    EXPECT_EQ(host.call(0, 0x55).payload.size(), 4u);

    CoreHost wifi(sim, LinkKind::Tcp);
    // The passkey can be read over the serial link but not over TCP.
    EXPECT_EQ(status_of(wifi.call(0, cmd::GET_PASSKEY)), status::NOT_SUPPORTED);
}

TEST(SimSettings, NamePasskeyPassphraseAndFactoryReset) {
    SimCore sim;
    CoreHost host(sim, LinkKind::Serial);
    const std::string name = "Workshop 3";
    EXPECT_EQ(status_of(host.call(0, cmd::SET_NAME, Bytes(name.begin(), name.end()))), 0);
    EXPECT_EQ(sim.state().ble_name, name);
    EXPECT_EQ(status_of(host.call(0, cmd::SET_NAME, {})), status::INVALID_MSG);
    // The name must hold at least one byte and fewer than 32; a name containing the bytes 0xC3
    // 0xA9 is refused too.
    EXPECT_EQ(status_of(host.call(0, cmd::SET_NAME, Bytes(32, 'a'))), status::INVALID_MSG);
    EXPECT_EQ(status_of(host.call(0, cmd::SET_NAME, {'a', 0xC3, 0xA9})), status::INVALID_MSG);

    // The factory passkey cannot be set again, and 1000000 is out of range; 42 is accepted and
    // read back unchanged.
    EXPECT_EQ(status_of(host.call(0, cmd::PASSKEY, u32le(FACTORY_PASSKEY))), status::INVALID_MSG);
    EXPECT_EQ(status_of(host.call(0, cmd::PASSKEY, u32le(1000000))), status::INVALID_MSG);
    EXPECT_EQ(status_of(host.call(0, cmd::PASSKEY, u32le(42))), 0);
    EXPECT_EQ(data_of(host.call(0, cmd::GET_PASSKEY)), u32le(42));
    EXPECT_EQ(data_of(host.call(0, cmd::GET_STATUS))[0] & 0x10, 0);
    // PASSKEY without a payload draws a new passkey, replies with it (at most 999999) and stores
    // it.
    const Bytes drawn = data_of(host.call(0, cmd::PASSKEY));
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_LE(get_u32(drawn, 0), 999999u);
    EXPECT_EQ(sim.state().passkey, get_u32(drawn, 0));

    const std::string old_pass = sim.state().passphrase;
    // NEW_PASSPHRASE replies with the full 96-byte credentials, so the new passphrase can be read
    // from offset 32.
    const Bytes creds = data_of(host.call(0, cmd::NEW_PASSPHRASE));
    ASSERT_EQ(creds.size(), 96u);
    EXPECT_NE(sim.state().passphrase, old_pass);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(creds.data() + 32)), sim.state().passphrase);

    // Mode 0 and an open channel are set first, so that the reset's effect on both can be seen.
    host.call(0, cmd::MODE, {0});
    host.connect(protocol::CAN);
    const UnitState before = sim.state();
    EXPECT_EQ(status_of(host.call(0, cmd::FACTORY_RESET)), 0);
    const UnitState after = sim.state();
    EXPECT_EQ(after.ble_name, "ZORVIK VANTREL");
    EXPECT_EQ(after.mode, Mode::Wifi);
    EXPECT_TRUE(after.channels.empty());
    EXPECT_NE(after.passkey, before.passkey);
    EXPECT_NE(after.passphrase, before.passphrase);
}

}  // namespace
}  // namespace zorvik::sim::test
