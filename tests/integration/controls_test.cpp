// Message filters and periodic messages through the loaded library: the argument checks that
// keep requests off the link, the payloads the unit receives and the ids it hands back.
#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an ISO15765 message from the given bytes. DataSize is data.size() unless `size` is passed
// (UINT32_MAX means "not passed"), so a test can claim a size larger than the bytes copied:
// msg({}, 0, 5000) copies nothing but claims 5000.
PASSTHRU_MSG msg(const Bytes& data, u32 tx_flags = 0, u32 size = UINT32_MAX) {
    PASSTHRU_MSG m{};
    m.ProtocolID = ISO15765;
    m.TxFlags = tx_flags;
    std::copy(data.begin(), data.end(), m.Data);
    m.DataSize = size == UINT32_MAX ? static_cast<u32>(data.size()) : size;
    return m;
}

// Four bytes, least significant first, as the unit's payloads carry numbers: le(0x40) is {0x40, 0,
// 0, 0} and le(65535) is {0xFF, 0xFF, 0, 0}.
Bytes le(u32 v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// Joins the parts in the order given, so an expected payload reads in the same order as it goes on
// the link.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ControlsTest : public Session {
protected:
    // Opens one device over TCP and connects ISO15765 first, then CAN. The tests rely on this
    // order: the ISO channel is the unit's channel 1 and the CAN channel its channel 2. Clearing
    // the recorded requests afterwards means only a test's own traffic is counted.
    void SetUp() override {
        Session::SetUp();
        if (HasFatalFailure()) return;
        u_ = &unit();
        device_ = open_ok(u_->tcp_target());
        iso_ = connect_ok(device_, ISO15765);
        can_ = connect_ok(device_, CAN);
        u_->core.clear_requests();
    }
    SimUnit& sim() { return *u_; }

    // Set once per test in SetUp. Each handle stays 0 if SetUp stopped early on a fatal failure.
    SimUnit* u_ = nullptr;
    u32 device_ = 0;
    u32 iso_ = 0;
    u32 can_ = 0;
};

TEST_F(ControlsTest, StartFilterRefusalsSendNothing) {
    const PASSTHRU_MSG four = msg({1, 2, 3, 4});
    const PASSTHRU_MSG five = msg({1, 2, 3, 4, 5});
    const PASSTHRU_MSG thirteen = msg(Bytes(13, 0xFF));
    // Claims 5000 bytes with none copied. The expected text reports 4128 for it, so a size past
    // the message buffer is capped in the wording.
    const PASSTHRU_MSG huge = msg({}, 0, 5000);
    const PASSTHRU_MSG flagged = msg({1, 2, 3, 4}, 0x40);
    struct Case {
        u32 channel;
        u32 type;
        const PASSTHRU_MSG* mask;
        const PASSTHRU_MSG* pattern;
        const PASSTHRU_MSG* fc;
        bool null_id;
        Status status;
        std::string text;
    };
    // A handle the library never handed out, so channel lookups fail on it.
    const u32 unknown = 0xFFFFFF00u;
    const Case cases[] = {
        {iso_, PASS_FILTER, &four, &four, nullptr, true, ERR_NULL_PARAMETER, "pFilterID is null"},
        {iso_, PASS_FILTER, nullptr, &four, nullptr, false, ERR_NULL_PARAMETER, "mask and pattern are required"},
        {iso_, PASS_FILTER, &four, nullptr, nullptr, false, ERR_NULL_PARAMETER, "mask and pattern are required"},
        {iso_, 0, &four, &four, nullptr, false, ERR_INVALID_FILTER_ID, "unknown filter type"},
        {iso_, 4, &four, &four, &four, false, ERR_INVALID_FILTER_ID, "unknown filter type"},
        {iso_, FLOW_CONTROL_FILTER, &four, &four, nullptr, false, ERR_NO_FLOW_CONTROL,
         "FLOW_CONTROL_FILTER requires pFlowControlMsg"},
        {iso_, PASS_FILTER, &thirteen, &thirteen, nullptr, false, ERR_INVALID_MSG,
         "filter messages are at most 12 bytes: mask 13, pattern 13, flow control 0"},
        // The size rule comes before the comparison, with an impossible size capped in the text.
        {iso_, BLOCK_FILTER, &huge, &four, nullptr, false, ERR_INVALID_MSG,
         "filter messages are at most 12 bytes: mask 4128, pattern 4, flow control 0"},
        {iso_, PASS_FILTER, &four, &four, &thirteen, false, ERR_INVALID_MSG,
         "filter messages are at most 12 bytes: mask 4, pattern 4, flow control 13"},
        {iso_, PASS_FILTER, &four, &five, nullptr, false, ERR_INVALID_MSG,
         "mask and pattern must share DataSize and TxFlags: mask 4 bytes flags 0x0, pattern 5 bytes flags 0x0"},
        {iso_, PASS_FILTER, &flagged, &four, nullptr, false, ERR_INVALID_MSG,
         "mask and pattern must share DataSize and TxFlags: mask 4 bytes flags 0x40, pattern 4 bytes flags 0x0"},
        {can_, FLOW_CONTROL_FILTER, &four, &four, &four, false, ERR_INVALID_FILTER_ID,
         "FLOW_CONTROL_FILTER is for ISO15765; this is a protocol 5 channel"},
        {unknown, FLOW_CONTROL_FILTER, &four, &four, &four, false, ERR_INVALID_CHANNEL_ID, "unknown channel handle"},
        {unknown, PASS_FILTER, &four, &four, nullptr, false, ERR_INVALID_CHANNEL_ID, "unknown channel handle"},
    };
    // Each case starts with `id` at a sentinel so that a refusal which still wrote the id shows up
    // as a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        u32 id = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruStartMsgFilter(c.channel, c.type, const_cast<PASSTHRU_MSG*>(c.mask),
                                               const_cast<PASSTHRU_MSG*>(c.pattern),
                                               const_cast<PASSTHRU_MSG*>(c.fc), c.null_id ? nullptr : &id),
                  c.status);
        EXPECT_EQ(last_error(), c.text.substr(0, 79));  // what PassThruGetLastError can hold
        // On any refusal the output id is left as it was.
        EXPECT_EQ(id, 0xDEADBEEFu);
    }
    // Across all the cases nothing reached the unit: every refusal is decided inside the library,
    // before a request is framed.
    EXPECT_TRUE(sim().core.requests().empty());
}

// The disagreement text runs past the 79 bytes an application can read, so its end is checked
// on the body linked into this program (refused before any handle is looked up).
TEST(ControlsText, MaskAndPatternDisagreementAsFarAsItIsKept) {
    const PASSTHRU_MSG mask = msg({1, 2, 3, 4}, 0x40);
    const PASSTHRU_MSG pattern = msg({1, 2, 3, 4, 5}, 0xABC);
    u32 id = 0;
    EXPECT_EQ(start_filter(0, PASS_FILTER, &mask, &pattern, nullptr, &id), ERR_INVALID_MSG);
    // The flags print as lower-case hex without padding (0xABC becomes 0xabc). The expected
    // sentence is cut to the same 79 bytes that the library keeps.
    EXPECT_EQ(last_error_text(),
              std::string("mask and pattern must share DataSize and TxFlags: mask 4 bytes flags 0x40, pattern 5 bytes "
                          "flags 0xabc")
                  .substr(0, 79));
}

TEST_F(ControlsTest, FilterPayloadsIdsAndStop) {
    PASSTHRU_MSG mask = msg({0xFF, 0xFF, 0xFF, 0xFF}, 0x40);
    PASSTHRU_MSG pattern = msg({0x00, 0x00, 0x07, 0xE8}, 0x40);
    PASSTHRU_MSG fc = msg({0x00, 0x00, 0x07, 0xE0}, 0x12345);  // its flags are not sent
    u32 fc_id = 0, pass_id = 0;
    ASSERT_EQ(api().PassThruStartMsgFilter(iso_, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &fc_id), STATUS_NOERROR)
        << last_error();
    // A flow-control message given with a pass filter is sent along too.
    ASSERT_EQ(api().PassThruStartMsgFilter(iso_, PASS_FILTER, &mask, &pattern, &fc, &pass_id), STATUS_NOERROR)
        << last_error();
    // The ids are the ones the unit returned, in the order the filters were started.
    EXPECT_EQ(fc_id, 1u);
    EXPECT_EQ(pass_id, 2u);

    // Mask, pattern and flow-control data, back to back, 4 bytes each.
    const Bytes messages = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x07, 0xE8, 0x00, 0x00, 0x07, 0xE0};
    auto starts = sim().requests(cmd::START_FILTER);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].channel, 1);
    // The filter layout is: type (3 is FLOW_CONTROL_FILTER in J2534), then the mask, pattern and
    // flow-control sizes, then their bytes, then the mask's TxFlags. That makes 16 + 12 + 4 = 32
    // bytes.
    EXPECT_EQ(starts[0].payload, cat({le(3), le(4), le(4), le(4), messages, le(0x40)}));
    EXPECT_EQ(starts[0].payload.size(), 32u);
    // This is the same layout with type 1 (PASS_FILTER). The flow-control size and bytes are still
    // present because a message was given.
    EXPECT_EQ(starts[1].payload, cat({le(1), le(4), le(4), le(4), messages, le(0x40)}));

    // A pass filter without a flow-control message sends f = 0 and no bytes for it.
    PASSTHRU_MSG empty_mask = msg({}), empty_pattern = msg({});
    u32 empty_id = 0;
    ASSERT_EQ(api().PassThruStartMsgFilter(can_, BLOCK_FILTER, &empty_mask, &empty_pattern, nullptr, &empty_id),
              STATUS_NOERROR)
        << last_error();
    starts = sim().requests(cmd::START_FILTER);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2].channel, 2);
    // For the block filter (type 2), three zero sizes and flags 0 give 20 bytes in all. The CAN
    // channel is the unit's channel 2.
    EXPECT_EQ(starts[2].payload, cat({le(2), le(0), le(0), le(0), le(0)}));

    // The stop goes to the unit, and the unit's own state for channel 1 loses filter 1.
    EXPECT_EQ(api().PassThruStopMsgFilter(iso_, fc_id), STATUS_NOERROR) << last_error();
    EXPECT_EQ(sim().core.state().channels.at(1).filters.count(1), 0u);
    auto stops = sim().requests(cmd::STOP_FILTER);
    ASSERT_EQ(stops.size(), 1u);
    // A stop request carries the filter id as a single byte.
    EXPECT_EQ(stops[0].payload, Bytes{1});
    EXPECT_EQ(stops[0].channel, 1);

    // The library keeps no list: a second stop is sent and the unit's refusal comes back.
    EXPECT_EQ(api().PassThruStopMsgFilter(iso_, fc_id), ERR_INVALID_FILTER_ID);
    // The unit's status byte comes back in hex in the text, while the call returns the matching
    // J2534 code.
    EXPECT_EQ(last_error(), "device returned status 0x16");
    EXPECT_EQ(sim().requests(cmd::STOP_FILTER).size(), 2u);
}

// The id range is checked before the channel. An unknown channel with a bad id gets the handle
// error, not ERR_INVALID_CHANNEL_ID.
TEST_F(ControlsTest, IdsOutsideOneTo255AreRefusedWithoutTraffic) {
    for (u32 channel : {iso_, 0xFFFFFF00u}) {
        for (u32 id : {0u, 256u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(fmt::format("channel {} id {}", channel, id));
            EXPECT_EQ(api().PassThruStopMsgFilter(channel, id), ERR_INVALID_FILTER_ID);
            EXPECT_EQ(last_error(), "unknown filter handle");
            EXPECT_EQ(api().PassThruStopPeriodicMsg(channel, id), ERR_INVALID_MSG_ID);
            EXPECT_EQ(last_error(), "unknown periodic message handle");
        }
    }
    // None of the twelve refused calls sent anything to the unit.
    EXPECT_TRUE(sim().core.requests().empty());
    // 255 is a valid handle: it goes to the unit, which never gave it out.
    EXPECT_EQ(api().PassThruStopPeriodicMsg(iso_, 255), ERR_INVALID_MSG_ID);
    EXPECT_EQ(last_error(), "device returned status 0x0D");
    // Id 255 fits in the one-byte payload as 0xFF.
    EXPECT_EQ(sim().requests(cmd::STOP_PERIODIC).at(0).payload, Bytes{0xFF});
}

TEST_F(ControlsTest, StartPeriodicRefusalsSendNothing) {
    const PASSTHRU_MSG good = msg({0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x00});
    const PASSTHRU_MSG too_big = msg({}, 0, 4129);
    const PASSTHRU_MSG none = msg({});
    const PASSTHRU_MSG thirteen = msg(Bytes(13, 0x11));
    struct Case {
        const PASSTHRU_MSG* m;
        bool null_id;
        u32 interval;
        Status status;
        std::string text;
    };
    // The cases follow the order in which the checks run: null pointers, then the interval (5 and
    // 65535 are accepted), then DataSize against the buffer, then empty data, then the 12-byte
    // limit.
    const Case cases[] = {
        {nullptr, false, 100, ERR_NULL_PARAMETER, "pMsg or pMsgID is null"},
        {&good, true, 100, ERR_NULL_PARAMETER, "pMsg or pMsgID is null"},
        {&good, false, 4, ERR_INVALID_TIME_INTERVAL, "interval must be 5..65535 ms"},
        {&good, false, 65536, ERR_INVALID_TIME_INTERVAL, "interval must be 5..65535 ms"},
        {&too_big, false, 100, ERR_INVALID_MSG, "DataSize is larger than PASSTHRU_MSG.Data"},
        {&none, false, 100, ERR_INVALID_MSG, "a periodic message with no data"},
        {&thirteen, false, 100, ERR_INVALID_MSG, "a periodic message is at most 12 bytes including the id, not 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        u32 id = 0xDEADBEEF;
        EXPECT_EQ(api().PassThruStartPeriodicMsg(iso_, const_cast<PASSTHRU_MSG*>(c.m), c.null_id ? nullptr : &id,
                                                 c.interval),
                  c.status);
        // These texts are all shorter than 79 bytes, so they are compared whole.
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(id, 0xDEADBEEFu);
    }
    EXPECT_TRUE(sim().core.requests().empty());
}

TEST_F(ControlsTest, PeriodicBoundsPayloadAndStop) {
    const Bytes twelve = {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    PASSTHRU_MSG tester_present = msg(twelve, 0x12345);  // its flags are not sent
    u32 slow = 0, fast = 0;
    // The two interval bounds, 65535 and 5, are both accepted, and each start gets its own id from
    // the unit.
    ASSERT_EQ(api().PassThruStartPeriodicMsg(iso_, &tester_present, &slow, 65535), STATUS_NOERROR) << last_error();
    ASSERT_EQ(api().PassThruStartPeriodicMsg(iso_, &tester_present, &fast, 5), STATUS_NOERROR) << last_error();
    EXPECT_EQ(slow, 1u);
    EXPECT_EQ(fast, 2u);
    auto starts = sim().requests(cmd::START_PERIODIC);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].channel, 1);
    // A periodic payload is the interval as four bytes followed by the data. TxFlags are not sent,
    // so 12 data bytes give 16 bytes in all.
    EXPECT_EQ(starts[0].payload, cat({le(65535), twelve}));
    EXPECT_EQ(starts[1].payload, cat({le(5), twelve}));

    EXPECT_EQ(api().PassThruStopPeriodicMsg(iso_, fast), STATUS_NOERROR) << last_error();
    EXPECT_EQ(sim().requests(cmd::STOP_PERIODIC).at(0).payload, Bytes{2});
    // Only the slow message is left on channel 1 after the fast one stops.
    EXPECT_EQ(sim().core.state().channels.at(1).periodics.size(), 1u);

    // Clearing goes to the unit; a stop of a cleared id is then the unit's to refuse.
    EXPECT_EQ(api().PassThruIoctl(iso_, CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR) << last_error();
    EXPECT_TRUE(sim().core.state().channels.at(1).periodics.empty());
    // The library keeps no list of periodic ids. The stop is sent, and the unit refuses an id it
    // has already cleared.
    EXPECT_EQ(api().PassThruStopPeriodicMsg(iso_, slow), ERR_INVALID_MSG_ID);
}

// Each case scripts the unit's next answer to one command, then checks the status, the text and
// the untouched id that the host sees.
TEST_F(ControlsTest, UnitAnswersWithoutIdOrWithAStatus) {
    PASSTHRU_MSG m = msg({1, 2, 3, 4});
    struct Case {
        std::uint8_t command;
        // A plain function pointer is enough here, because the lambdas capture nothing and so
        // convert to it.
        void (*script)(sim::SimCore&, std::uint8_t);
        Status status;
        std::string text;
    };
    // An answer with no data fails with a "did not return" text. Of the two status bytes, one maps
    // to ERR_EXCEEDED_LIMIT and the other falls back to ERR_FAILED. In both cases the raw byte is
    // shown in the text.
    const Case cases[] = {
        {cmd::START_FILTER, [](sim::SimCore& s, std::uint8_t c) { s.script(c).data({}); }, ERR_FAILED,
         "device did not return a filter id"},
        {cmd::START_PERIODIC, [](sim::SimCore& s, std::uint8_t c) { s.script(c).data({}); }, ERR_FAILED,
         "device did not return a periodic message id"},
        {cmd::START_FILTER, [](sim::SimCore& s, std::uint8_t c) { s.script(c).status(0x2A); }, ERR_FAILED,
         "device returned status 0x2A"},
        {cmd::START_PERIODIC, [](sim::SimCore& s, std::uint8_t c) { s.script(c).status(0x0C); }, ERR_EXCEEDED_LIMIT,
         "device returned status 0x0C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The script is set before the call so that it applies to the request this iteration
        // sends.
        c.script(sim().core, c.command);
        u32 id = 0xDEADBEEF;
        // Both calls use the CAN channel. The filter uses `m` as both mask and pattern, so it
        // passes the library's own checks and reaches the unit.
        const Status s = c.command == cmd::START_FILTER
                             ? api().PassThruStartMsgFilter(can_, PASS_FILTER, &m, &m, nullptr, &id)
                             : api().PassThruStartPeriodicMsg(can_, &m, &id, 100);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(id, 0xDEADBEEFu);
    }
}

}  // namespace
}  // namespace zorvik::itest
