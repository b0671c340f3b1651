#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "device.hpp"
#include "scripted_transport.hpp"

namespace zorvik {
namespace {

using test::Bytes;
using test::LinkScript;
using test::event_bytes;
using test::frame_bytes;
using test::response_bytes;

Bytes concat_n(const Bytes& part, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

class DeviceTest : public ::testing::Test {
protected:
    // Answers every request with status 0 and `data`.
    void answer_all(Bytes data = {}) {
        script->answer_requests([data](const Frame& r) { return response_bytes(r.seq, 0, data); });
    }
    std::vector<std::uint8_t> payloads_of_channel(std::uint8_t channel) {
        std::vector<std::uint8_t> out;
        for (const auto& m : device.channels.at(channel).queue) out.push_back(m.frame.payload.at(0));
        return out;
    }

    std::shared_ptr<LinkScript> script = std::make_shared<LinkScript>();
    Device device{script->transport()};
};

TEST_F(DeviceTest, SequenceNumbersStartAtOneAndSkipZeroOnWrap) {
    answer_all({0x5A});
    const Bytes payload{1, 2};
    std::vector<std::uint16_t> seqs;
    for (int i = 0; i < 2; ++i) seqs.push_back(device.request(3, CMD_SET_CONFIG, payload, 1000).value().seq);
    device.seq = 65534;
    for (int i = 0; i < 2; ++i) seqs.push_back(device.request(3, CMD_SET_CONFIG, payload, 1000).value().seq);
    EXPECT_EQ(seqs, (std::vector<std::uint16_t>{1, 2, 65535, 1}));

    const auto frames = script->written_frames();
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].seq, seqs[i]);
        EXPECT_EQ(frames[i].frame_type, FrameType::Request);
        EXPECT_EQ(frames[i].channel, 3);
        EXPECT_EQ(frames[i].command, CMD_SET_CONFIG);
        EXPECT_EQ(frames[i].payload, payload);
    }
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).value(), Bytes{0x5A});
}

TEST_F(DeviceTest, OnlyAResponseFrameWithTheRequestsNumberAnswers) {
    // Same number, wrong types first; then the answer on another channel and command.
    script->queue_bytes(test::concat({
        event_bytes(1, EVT_RX_MESSAGE, Bytes{0xEE}, /*seq=*/1),
        frame_bytes(FrameType::Request, 1, 0, CMD_PING, Bytes{0, 0, 0, 0, 0x01}),
        response_bytes(1, 0, Bytes{0xAB}, /*channel=*/9, /*command=*/0x77),
    }));
    auto data = device.call(0, CMD_PING, {}, 1000);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, Bytes{0xAB});
    EXPECT_EQ(payloads_of_channel(1), Bytes{0xEE});  // the event went to the dispatch
}

TEST_F(DeviceTest, EventsBehindTheAnswerInTheSameReadAreAppliedFirst) {
    script->queue_bytes(test::concat({
        event_bytes(2, EVT_RX_MESSAGE, Bytes{1}),
        response_bytes(1, 0),
        event_bytes(2, EVT_RX_MESSAGE, Bytes{2}),
        event_bytes(2, EVT_RX_MESSAGE, Bytes{3}),
    }));
    ASSERT_TRUE(device.call(0, CMD_PING, {}, 1000).has_value());
    EXPECT_EQ(payloads_of_channel(2), (Bytes{1, 2, 3}));
    EXPECT_EQ(script->reads(), 1u);
    EXPECT_EQ(device.decoder.buffered(), 0u);
}

TEST_F(DeviceTest, SecondResponseWithTheSameNumberIsDropped) {
    script->queue_bytes(test::concat({response_bytes(1, 0, Bytes{0xA}), response_bytes(1, 0, Bytes{0xB})}));
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).value(), Bytes{0xA});
    script->queue_bytes(response_bytes(2, 0, Bytes{0xC}));
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).value(), Bytes{0xC});
    EXPECT_TRUE(device.channels.empty());
}

TEST_F(DeviceTest, LateResponseToAnEarlierRequestIsDropped) {
    EXPECT_EQ(device.call(0, CMD_PING, {}, 0).error(), RequestError::no_answer());
    script->queue_bytes(response_bytes(1, 0, Bytes{0x11}));
    script->queue_empty();
    script->queue_bytes(response_bytes(2, 0, Bytes{0x22}));
    EXPECT_EQ(device.call(0, CMD_PING, {}, 5000).value(), Bytes{0x22});
    EXPECT_EQ(script->reads(), 3u);
}

TEST_F(DeviceTest, StatusByteAndTruncatedResponses) {
    struct Case {
        Bytes payload;
        std::expected<Bytes, RequestError> result;
    };
    const Case cases[] = {
        {{7, 0, 0, 0}, std::unexpected(RequestError::status_byte(7))},
        {{0, 0, 0, 0}, Bytes{}},
        {{0, 1, 2, 3, 5, 6}, Bytes{5, 6}},  // the reserved bytes are not data
        {{0, 0, 0}, std::unexpected(RequestError::unusable("truncated response"))},
        {{9, 0}, std::unexpected(RequestError::unusable("truncated response"))},
        {{}, std::unexpected(RequestError::unusable("truncated response"))},
    };
    std::uint16_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        script->queue_bytes(frame_bytes(FrameType::Response, ++seq, 0, CMD_PING, c.payload));
        EXPECT_EQ(device.call(0, CMD_PING, {}, 1000), c.result);
    }
    EXPECT_FALSE(device.link_error.has_value());  // a bad answer is not a broken link
}

TEST_F(DeviceTest, ReadFailureIsLatchedAndLaterRequestsSendNothing) {
    script->queue_read_error("the device closed the connection");
    const auto broken = RequestError::link("the device closed the connection");
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).error(), broken);
    answer_all();
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).error(), broken);
    EXPECT_EQ(script->writes().size(), 1u);
    EXPECT_EQ(script->reads(), 1u);
    EXPECT_EQ(device.seq, 1);
    // The first error stays the one reported.
    EXPECT_EQ(device.latch_link_error(LinkError{"another"}), "the device closed the connection");
}

TEST_F(DeviceTest, WriteFailureIsNotLatched) {
    script->queue_write_error("failed to write whole buffer");
    answer_all();
    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).error(), RequestError::link("failed to write whole buffer"));
    EXPECT_EQ(script->reads(), 0u);
    EXPECT_FALSE(device.link_error.has_value());
    auto reply = device.request(0, CMD_PING, {}, 1000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->seq, 2);
    EXPECT_EQ(script->writes().size(), 2u);
}

TEST_F(DeviceTest, ZeroTimeOutWritesAndGivesUpWithoutReading) {
    script->queue_bytes(response_bytes(1, 0));  // already there, but never looked at
    EXPECT_EQ(device.call(0, CMD_PING, {}, 0).error(), RequestError::no_answer());
    EXPECT_EQ(script->writes().size(), 1u);
    EXPECT_EQ(script->reads(), 0u);
}

TEST_F(DeviceTest, OversizedPayloadFailsAndUsesUpItsNumber) {
    const Bytes too_big(MAX_PAYLOAD + 1, 0x33);
    EXPECT_EQ(device.call(1, CMD_WRITE, too_big, 1000).error(), RequestError::unusable("payload too large"));
    EXPECT_TRUE(script->writes().empty());
    EXPECT_FALSE(device.link_error.has_value());

    answer_all();
    const Bytes largest(MAX_PAYLOAD, 0x44);
    auto reply = device.request(1, CMD_WRITE, largest, 1000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->seq, 2);
    ASSERT_EQ(script->written_frames().size(), 1u);
    EXPECT_EQ(script->written_frames()[0].payload.size(), MAX_PAYLOAD);
}

TEST_F(DeviceTest, ReadSlicesAreCappedAndShrinkTowardTheDeadline) {
    script->wait_on_idle(2);  // short idle reads: many slices, so the last ones see the deadline
    // A thread descheduled for longer than the last slice's room can see the deadline pass
    // during a full slice, so a busy machine gets a few tries to show the shortened slices; a
    // wait that never shortens them fails every try.
    std::size_t seen = 0;
    bool shortened = false;
    for (int attempt = 0; attempt < 5 && !shortened; ++attempt) {
        EXPECT_EQ(device.call(0, CMD_PING, {}, 150).error(), RequestError::no_answer());
        const auto all = script->read_timeouts();
        const std::vector<std::uint32_t> slices(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        ASSERT_GE(slices.size(), 2u);
        EXPECT_EQ(slices.front(), 50u);
        EXPECT_TRUE(std::is_sorted(slices.rbegin(), slices.rend())) << ::testing::PrintToString(slices);
        shortened = slices.back() < 50u;
    }
    EXPECT_TRUE(shortened) << "no wait ended on a slice shorter than 50 ms";
}

TEST_F(DeviceTest, ClosedFromAnotherThreadEndsTheRequest) {
    script->wait_on_idle();  // reads take their whole slice, like a quiet link
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([flag = device.closed] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        flag->store(true);
    });
    auto result = device.call(0, CMD_PING, {}, 20'000);
    closer.join();
    EXPECT_EQ(result.error(), RequestError::closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(script->writes().size(), 1u);
    for (auto slice : script->read_timeouts()) EXPECT_LE(slice, 50u);
}

TEST_F(DeviceTest, RequestOnAClosedDeviceSendsNothing) {
    answer_all();
    device.closed->store(true);
    EXPECT_EQ(device.call(1, CMD_WRITE, Bytes{1, 2, 3}, 1000).error(), RequestError::closed());
    EXPECT_TRUE(script->writes().empty());
    device.closed->store(false);
    EXPECT_TRUE(device.call(0, CMD_PING, {}, 1000).has_value());
}

TEST_F(DeviceTest, AnswerHookRunsBetweenTheFramesBeforeAndBehindTheAnswer) {
    script->answer_requests([](const Frame& r) {
        return test::concat({event_bytes(3, EVT_RX_MESSAGE, Bytes{1}), response_bytes(r.seq, 0, Bytes{3}),
                             event_bytes(3, EVT_RX_MESSAGE, Bytes{2})});
    });
    std::vector<std::uint8_t> queued_at_answer;
    auto reply = device.call(0, CMD_CONNECT, {}, 1000, [&](const Reply& answer) {
        EXPECT_EQ(answer.data, Bytes{3});
        queued_at_answer = payloads_of_channel(3);
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(queued_at_answer, (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(payloads_of_channel(3), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(DeviceTest, DrainStopsAtTheFirstEmptyReadAndForgetsAPartialFrame) {
    // A header announcing a long payload: left in the decoder it would swallow the next frame.
    const Bytes long_frame = frame_bytes(FrameType::Response, 99, 0, 0, Bytes(2000, 0));
    device.decoder.push(std::span(long_frame).first(FRAME_HEADER_SIZE));
    script->queue_bytes(event_bytes(1, EVT_RX_MESSAGE, Bytes{1}));
    script->queue_bytes(Bytes{0x5A, 0x56, 0x01});
    script->queue_empty();
    script->queue_bytes(response_bytes(1, 0, Bytes{0x42}));

    device.drain_link(20, 120);
    EXPECT_EQ(script->read_timeouts(), (std::vector<std::uint32_t>{20, 20, 20}));
    EXPECT_EQ(script->pending_reads(), 1u);
    EXPECT_EQ(device.decoder.buffered(), 0u);
    EXPECT_TRUE(device.channels.empty());  // drained bytes are neither decoded nor dispatched

    EXPECT_EQ(device.call(0, CMD_PING, {}, 1000).value(), Bytes{0x42});
}

TEST_F(DeviceTest, DrainDropsAReadFailure) {
    script->queue_read_error("broken pipe");
    device.drain_link(20, 120);
    EXPECT_EQ(script->reads(), 1u);
    EXPECT_FALSE(device.link_error.has_value());
    script->queue_bytes(response_bytes(1, 0));
    EXPECT_TRUE(device.call(0, CMD_PING, {}, 1000).has_value());
}

// One look at the link takes everything that is ready, also with nothing left of the time-out
// (a host polling with Timeout 0), and no more than a step's worth; a read failing behind bytes
// comes with the next look, after they were delivered.
TEST_F(DeviceTest, OneLookTakesEverythingReady) {
    const auto rx = [](std::uint8_t n) { return event_bytes(1, EVT_RX_MESSAGE, Bytes{n, 0, 0, 0, 0}); };
    script->queue_bytes(rx(1));
    script->queue_ready(concat_n(rx(2), 3));
    script->queue_ready(rx(3));
    script->queue_bytes(rx(4));  // came later: the next look's
    ReceiveBatch batch = pump_until_messages(device, 1, 0, 100);
    EXPECT_EQ(batch.messages.size(), 5u);
    EXPECT_EQ(script->read_timeouts(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(script->pending_reads(), 1u);

    (void)pump_until_messages(device, 1, 0, 100);  // takes rx(4)

    // A backlog larger than one step: the look stops at LOOK_BYTES, the next ones take the rest.
    const Bytes chunk = concat_n(rx(5), 1500 / rx(5).size());
    const std::size_t chunks = Device::LOOK_BYTES / chunk.size() + 10;
    script->queue_bytes(chunk);
    for (std::size_t i = 0; i < chunks; ++i) script->queue_ready(chunk);
    (void)pump_until_messages(device, 1, 0, 100000);
    const std::size_t per_look = (Device::LOOK_BYTES + chunk.size() - 1) / chunk.size();
    EXPECT_EQ(chunks + 1 - script->pending_reads(), per_look);
    for (int look = 0; look < 3 && script->pending_reads() > 0; ++look) {
        (void)pump_until_messages(device, 1, 0, 100000);
    }
    EXPECT_EQ(script->pending_reads(), 0u);

    script->queue_bytes(rx(6));
    script->queue_ready_error("broken pipe");
    batch = pump_until_messages(device, 1, 0, 100000);
    EXPECT_FALSE(batch.link_error.has_value());
    EXPECT_FALSE(batch.messages.empty());
    batch = pump_until_messages(device, 1, 0, 100000);
    EXPECT_EQ(batch.link_error, "broken pipe");
    EXPECT_EQ(device.link_error, "broken pipe");
}

// A link that never stops sending: only the budget ends a drain.
class ChattyTransport final : public Transport {
public:
    std::expected<std::size_t, LinkError> write_some(std::span<const std::uint8_t> b, std::uint32_t) override {
        return b.size();
    }
    LinkError send_timed_out() const override { return {}; }
    std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::vector<std::uint8_t>{0x00};
    }
};

TEST(DeviceDrain, StopsAtTheBudgetOnALinkThatKeepsSending) {
    Device device(std::make_unique<ChattyTransport>());
    const auto start = std::chrono::steady_clock::now();
    device.drain_link(20, 120);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(120));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zorvik
