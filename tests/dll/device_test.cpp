#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "device.hpp"
#include "hostile_frames.hpp"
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

// One look at the link takes what is ready, also with nothing left of the time-out (a host
// polling with Timeout 0), as far as the queue being read can hold it; a read failing behind
// bytes comes with the next look, after they were delivered.
TEST_F(DeviceTest, OneLookTakesWhatTheQueueCanHold) {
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

    // A backlog far beyond what the queue holds stays in the link: each pump takes in no more
    // than its call hands out plus the queue's bound, so nothing is dropped and all come in order.
    const auto numbered = [](std::uint32_t i) {
        Bytes data{0, 0, 7, 0xE8};
        put_u32(data, i);
        return event_bytes(1, EVT_RX_MESSAGE, data);
    };
    const std::size_t per_chunk = READ_MAX_BYTES / numbered(0).size();
    const std::uint32_t total = static_cast<std::uint32_t>(per_chunk * 200);
    for (std::uint32_t at = 0; at < total; at += static_cast<std::uint32_t>(per_chunk)) {
        Bytes chunk;
        for (std::uint32_t i = at; i < at + per_chunk; ++i) chunk = test::concat({chunk, numbered(i)});
        if (at == 0) {
            script->queue_bytes(chunk);
        } else {
            script->queue_ready(chunk);
        }
    }
    std::uint32_t next = 0;
    for (int call = 0; next < total && call < 1000; ++call) {
        const std::size_t want = call % 2 == 0 ? 100 : 3000;
        batch = pump_until_messages(device, 1, 0, want);
        EXPECT_FALSE(batch.overflow);
        ASSERT_LE(batch.messages.size(), want);
        for (const RxMessage& m : batch.messages) ASSERT_EQ(get_u32(m.frame.payload, 4), next++);
        EXPECT_LE(device.channels[1].queue.size(), RX_QUEUE_LIMIT);
        if (call == 0) {
            EXPECT_GT(script->pending_reads(), 150u);  // the rest waited in the link
        }
    }
    EXPECT_EQ(next, total);

    script->queue_bytes(rx(6));
    script->queue_ready_error("broken pipe");
    batch = pump_until_messages(device, 1, 0, 100000);
    EXPECT_FALSE(batch.link_error.has_value());
    EXPECT_FALSE(batch.messages.empty());
    batch = pump_until_messages(device, 1, 0, 100000);
    EXPECT_EQ(batch.link_error, "broken pipe");
    EXPECT_EQ(device.link_error, "broken pipe");
}

// 63 long messages, then one whose data hold a valid receive event, all in the link long before
// the host reads: the decoder's work outlasts one step, and the hold runs out meanwhile. Work
// left over is no silence: the last message's tail is read and it comes whole, nothing forged.
TEST_F(DeviceTest, WorkLeftOverDoesNotJudgeTheHold) {
    device.decoder.set_hold(std::chrono::milliseconds(1));
    const auto message = [](std::uint8_t fill) {
        Bytes data(4128, fill);
        data[0] = 0;
        return data;
    };
    Bytes backlog;
    for (int i = 0; i < 63; ++i) backlog = test::concat({backlog, event_bytes(1, EVT_RX_MESSAGE, message(0x44))});
    Bytes last = message(0x33);
    const Bytes inner = event_bytes(1, EVT_RX_MESSAGE, Bytes{0, 0, 7, 0xE8, 0xBA, 0xD0});
    std::copy(inner.begin(), inner.end(), last.begin() + 16);
    const Bytes last_frame = event_bytes(1, EVT_RX_MESSAGE, last);
    script->queue_bytes(test::concat({backlog, Bytes(last_frame.begin(), last_frame.begin() + 1500)}));
    script->queue_bytes(Bytes(last_frame.begin() + 1500, last_frame.end()));
    std::vector<Bytes> got;
    for (int call = 0; call < 100 && got.size() < 64; ++call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well past the hold each time
        ReceiveBatch batch = pump_until_messages(device, 1, 0, 8);
        EXPECT_FALSE(batch.overflow);
        for (const RxMessage& m : batch.messages) got.push_back(m.frame.payload);
    }
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.back(), last);
    EXPECT_TRUE(pump_until_messages(device, 1, 0, 8).messages.empty());
}

// A head given up after the hold was a message: the channel its header names reports a loss
// (no record: it was not the queue), with the frame behind it delivered.
TEST_F(DeviceTest, HeadGivenUpReportsALossOnItsChannel) {
    device.decoder.set_hold(std::chrono::milliseconds(1));
    const Bytes behind = event_bytes(1, EVT_RX_MESSAGE, Bytes{0, 0, 7, 0xE8, 5});
    script->queue_bytes(test::concat({test::cut_short(4128, 360, 3), behind}));
    script->wait_on_idle(20);
    ReceiveBatch other = pump_until_messages(device, 1, 1000, 8);
    ASSERT_EQ(other.messages.size(), 1u);
    EXPECT_FALSE(other.overflow);
    ReceiveBatch lost = pump_until_messages(device, 3, 0, 8);
    EXPECT_TRUE(lost.overflow);
    EXPECT_EQ(lost.loss, LossRecord{});
    EXPECT_FALSE(pump_until_messages(device, 3, 0, 8).overflow);
}

// Two channels flooding, the host reading only one: the read channel gets every message in
// order with no loss, and the other, never read, keeps its newest 512 and reports the rest lost.
TEST_F(DeviceTest, AChannelNeverReadDoesNotHoldBackTheOther) {
    const auto numbered = [](std::uint8_t channel, std::uint32_t i) {
        Bytes data{0, 0, 7, 0xE8};
        put_u32(data, i);
        return event_bytes(channel, EVT_RX_MESSAGE, data);
    };
    constexpr std::uint32_t EACH = 3000;
    Bytes chunk;
    bool first = true;
    for (std::uint32_t i = 0; i < EACH; ++i) {
        chunk = test::concat({chunk, numbered(1, i), numbered(2, i)});
        if (chunk.size() + 2 * numbered(1, 0).size() > READ_MAX_BYTES || i + 1 == EACH) {
            if (first) {
                script->queue_bytes(chunk);
            } else {
                script->queue_ready(chunk);
            }
            first = false;
            chunk.clear();
        }
    }
    std::uint32_t next = 0;
    for (int call = 0; call < 2000 && next < EACH; ++call) {
        ReceiveBatch batch = pump_until_messages(device, 1, 0, 64);
        EXPECT_FALSE(batch.overflow);
        for (const RxMessage& m : batch.messages) ASSERT_EQ(get_u32(m.frame.payload, 4), next++);
    }
    EXPECT_EQ(next, EACH);
    ReceiveBatch other = pump_until_messages(device, 2, 0, 1000);
    EXPECT_TRUE(other.overflow);
    EXPECT_EQ(other.loss.reason, LOSS_HOST_QUEUE);
    ASSERT_EQ(other.messages.size(), RX_QUEUE_LIMIT);
    EXPECT_EQ(get_u32(other.messages.back().frame.payload, 4), EACH - 1);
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
