// PassThruIoctl, PassThruReadVersion, PassThruSetProgrammingVoltage and ZorvikDeviceTarget
// through the loaded library against the simulated unit.
#include <cstring>

#include <fmt/format.h>

#include "frame.hpp"
#include "session.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes config_payload(const std::vector<SCONFIG>& entries) {
    Bytes out;
    for (const auto& e : entries) {
        put_u32(out, e.Parameter);
        put_u32(out, e.Value);
    }
    return out;
}

class IoctlTest : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        if (HasFatalFailure()) return;
        u_ = &unit();
        device_ = open_ok(u_->tcp_target());
        can_ = connect_ok(device_, CAN);  // device channel 1
        u_->core.clear_requests();
    }
    SimUnit& sim() { return *u_; }
    u32 connect_kline(u32 protocol) {
        u32 channel = 0;
        EXPECT_EQ(connect(device_, protocol, channel, 0, 10400), STATUS_NOERROR) << last_error();
        return channel;
    }
    Status io(u32 channel, u32 id, void* in, void* out) { return api().PassThruIoctl(channel, id, in, out); }

    SimUnit* u_ = nullptr;
    u32 device_ = 0;
    u32 can_ = 0;
};

TEST_F(IoctlTest, ConfigListRefusalsSendNothing) {
    std::vector<SCONFIG> thirty_three(33, SCONFIG{0x01, 0});
    std::vector<SCONFIG> third_bad = {{0x01, 0}, {0x03, 0}, {0x02, 0}};
    std::vector<SCONFIG> above_25 = {{0x26, 0}};
    std::vector<SCONFIG> above_8027 = {{0x8028, 0}};
    std::vector<SCONFIG> one = {{0x01, 0}};
    struct Case {
        u32 channel;
        bool null_list;
        u32 count;
        SCONFIG* entries;
        Status status;
        std::string text;
    };
    const u32 unknown = 0xFFFFFF00u;
    const Case cases[] = {
        {can_, true, 0, nullptr, ERR_NULL_PARAMETER, "pInput is null"},
        {can_, false, 0, one.data(), ERR_NULL_PARAMETER, "SCONFIG_LIST is empty"},
        {can_, false, 1, nullptr, ERR_NULL_PARAMETER, "SCONFIG_LIST is empty"},
        {can_, false, 33, thirty_three.data(), ERR_EXCEEDED_LIMIT, "33 parameters; the device accepts 32"},
        {can_, false, 3, third_bad.data(), ERR_NOT_SUPPORTED,
         "parameter 0x2 is not a J2534 GET_CONFIG/SET_CONFIG parameter"},
        {can_, false, 1, above_25.data(), ERR_NOT_SUPPORTED,
         "parameter 0x26 is not a J2534 GET_CONFIG/SET_CONFIG parameter"},
        {can_, false, 1, above_8027.data(), ERR_NOT_SUPPORTED,
         "parameter 0x8028 is not a J2534 GET_CONFIG/SET_CONFIG parameter"},
        // The list is checked before the channel is looked up.
        {unknown, false, 1, above_25.data(), ERR_NOT_SUPPORTED,
         "parameter 0x26 is not a J2534 GET_CONFIG/SET_CONFIG parameter"},
        {unknown, false, 1, one.data(), ERR_INVALID_CHANNEL_ID, "unknown channel handle"},
    };
    for (u32 id : {GET_CONFIG, SET_CONFIG}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("ioctl {}: {}", id, c.text));
            SCONFIG_LIST list{c.count, c.entries};
            EXPECT_EQ(io(c.channel, id, c.null_list ? nullptr : &list, nullptr), c.status);
            EXPECT_EQ(last_error(), c.text);
        }
    }
    EXPECT_TRUE(sim().core.requests().empty());
    EXPECT_EQ(one[0].Value, 0u);
}

TEST_F(IoctlTest, ConfigRoundTripWithThirtyTwoEntries) {
    // The bounds of both accepted ranges, set and read back in one list each.
    std::vector<SCONFIG> set = {{0x25, 7}, {0x8027, 0xCAFE}, {0x03, 1}};
    SCONFIG_LIST set_list{3, set.data()};
    ASSERT_EQ(io(can_, SET_CONFIG, &set_list, nullptr), STATUS_NOERROR) << last_error();
    ASSERT_EQ(sim().requests(cmd::SET_CONFIG).size(), 1u);
    EXPECT_EQ(sim().requests(cmd::SET_CONFIG)[0].payload, config_payload(set));
    EXPECT_EQ(sim().requests(cmd::SET_CONFIG)[0].channel, 1);

    std::vector<SCONFIG> get;
    get.push_back({0x01, 0xAAAA0000});  // DATA_RATE: the connect's baud rate
    get.push_back({0x25, 0xAAAA0001});
    get.push_back({0x8027, 0xAAAA0002});
    get.push_back({0x03, 0xAAAA0003});
    for (u32 p = 0x04; get.size() < 32; ++p) get.push_back({p, 0xBBBB0000 + p});
    const Bytes sent = config_payload(get);  // values go out as the caller left them
    SCONFIG_LIST get_list{32, get.data()};
    ASSERT_EQ(io(can_, GET_CONFIG, &get_list, nullptr), STATUS_NOERROR) << last_error();
    auto gets = sim().requests(cmd::GET_CONFIG);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].payload.size(), 256u);
    EXPECT_EQ(gets[0].payload, sent);
    EXPECT_EQ(get[0].Value, 500000u);
    EXPECT_EQ(get[1].Value, 7u);
    EXPECT_EQ(get[2].Value, 0xCAFEu);
    EXPECT_EQ(get[3].Value, 1u);
    EXPECT_EQ(get[31].Value, 0u);
}

TEST_F(IoctlTest, GetConfigReplyLength) {
    const Bytes twenty = {0xEE, 0xEE, 0xEE, 0xEE, 0x11, 0x00, 0x00, 0x00, 0xEE, 0xEE,
                          0xEE, 0xEE, 0x22, 0x01, 0x00, 0x00, 0x99, 0x99, 0x99, 0x99};
    std::vector<SCONFIG> entries = {{0x01, 5}, {0x03, 6}};
    SCONFIG_LIST list{2, entries.data()};

    sim().core.script(cmd::GET_CONFIG).data(Bytes(twenty.begin(), twenty.begin() + 15));
    EXPECT_EQ(io(can_, GET_CONFIG, &list, nullptr), ERR_FAILED);
    EXPECT_EQ(last_error(), "GET_CONFIG returned 15 bytes for 2 parameters");
    EXPECT_EQ(entries[0].Value, 5u);
    EXPECT_EQ(entries[1].Value, 6u);

    // The ids in the reply and any bytes after the last value are not read.
    sim().core.script(cmd::GET_CONFIG).data(twenty);
    EXPECT_EQ(io(can_, GET_CONFIG, &list, nullptr), STATUS_NOERROR) << last_error();
    EXPECT_EQ(entries[0].Value, 0x11u);
    EXPECT_EQ(entries[1].Value, 0x122u);
    EXPECT_EQ(entries[0].Parameter, 0x01u);
}

TEST_F(IoctlTest, ReadVbatt) {
    struct Case {
        u32 handle;
        bool null_out;
        std::optional<Bytes> reply;
        Status status;
        std::string text;
        u32 mv;
    };
    const Case cases[] = {
        {device_, false, std::nullopt, STATUS_NOERROR, "", 12600},
        {device_, false, Bytes{0x30, 0x31, 0x00, 0x00, 0x77}, STATUS_NOERROR, "", 12592},
        {device_, false, Bytes{0x30, 0x31, 0x00}, ERR_FAILED, "short READ_VBATT response", 0xDEADBEEF},
        {device_, true, std::nullopt, ERR_NULL_PARAMETER, "pOutput is null", 0xDEADBEEF},
        {can_, false, std::nullopt, ERR_INVALID_DEVICE_ID,
         "unknown device handle - READ_VBATT takes a device handle, not a channel", 0xDEADBEEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        api().PassThruIoctl(0, 0xFFFF, nullptr, nullptr);  // leaves a text that success keeps
        if (c.reply) sim().core.script(cmd::READ_VBATT).data(*c.reply);
        u32 mv = 0xDEADBEEF;
        EXPECT_EQ(io(c.handle, READ_VBATT, nullptr, c.null_out ? nullptr : &mv), c.status);
        EXPECT_EQ(last_error(), c.status == STATUS_NOERROR ? "unknown ioctl 0xFFFF" : c.text);
        EXPECT_EQ(mv, c.mv);
    }
    const auto reads = sim().requests(cmd::READ_VBATT);
    ASSERT_EQ(reads.size(), 3u);
    for (const auto& r : reads) EXPECT_EQ(r.channel, 0);
}

TEST_F(IoctlTest, FiveBaudInit) {
    sim().core.update([](sim::UnitState& u) { u.vehicle.obd_protocol = sim::ObdProtocol::Iso9141; });
    const u32 kline = connect_kline(ISO9141);  // device channel 2
    sim().core.clear_requests();
    std::uint8_t in_bytes[3] = {0x33, 0x44, 0x55};
    std::uint8_t out_bytes[8] = {};
    SBYTE_ARRAY in{3, in_bytes};
    SBYTE_ARRAY no_address{0, in_bytes};
    SBYTE_ARRAY null_address{1, nullptr};
    SBYTE_ARRAY out{8, out_bytes};
    struct Case {
        SBYTE_ARRAY* in;
        SBYTE_ARRAY* out;
        std::string text;
    };
    const Case refusals[] = {
        {nullptr, &out, "FIVE_BAUD_INIT needs an input and an output SBYTE_ARRAY"},
        {&in, nullptr, "FIVE_BAUD_INIT needs an input and an output SBYTE_ARRAY"},
        {&no_address, &out, "FIVE_BAUD_INIT needs the address byte"},
        {&null_address, &out, "FIVE_BAUD_INIT needs the address byte"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(io(kline, FIVE_BAUD_INIT, c.in, c.out), ERR_NULL_PARAMETER);
        EXPECT_EQ(last_error(), c.text);
    }
    EXPECT_TRUE(sim().core.requests().empty());

    ASSERT_EQ(io(kline, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR) << last_error();
    EXPECT_EQ(out.NumOfBytes, 2u);  // the key bytes
    EXPECT_EQ(Bytes(out_bytes, out_bytes + 2), (Bytes{0x08, 0x08}));
    auto inits = sim().requests(cmd::FIVE_BAUD_INIT);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].payload, Bytes{0x33});
    EXPECT_EQ(inits[0].channel, 2);

    // Reply bytes beyond the output's capacity are dropped.
    sim().core.script(cmd::FIVE_BAUD_INIT).data({0xA1, 0xA2});
    std::uint8_t one_byte[2] = {0, 0xEE};
    SBYTE_ARRAY small{1, one_byte};
    ASSERT_EQ(io(kline, FIVE_BAUD_INIT, &in, &small), STATUS_NOERROR) << last_error();
    EXPECT_EQ(small.NumOfBytes, 1u);
    EXPECT_EQ(one_byte[0], 0xA1);
    EXPECT_EQ(one_byte[1], 0xEE);

    // An output without a buffer is found only after the unit ran the initialisation.
    SBYTE_ARRAY no_buffer{8, nullptr};
    EXPECT_EQ(io(kline, FIVE_BAUD_INIT, &in, &no_buffer), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "the output SBYTE_ARRAY has no buffer");
    EXPECT_EQ(sim().requests(cmd::FIVE_BAUD_INIT).size(), 3u);
}

TEST_F(IoctlTest, FastInit) {
    sim().core.update([](sim::UnitState& u) { u.vehicle.obd_protocol = sim::ObdProtocol::Iso14230; });
    const u32 kwp = connect_kline(ISO14230);  // device channel 2
    sim().core.clear_requests();
    PASSTHRU_MSG in{};
    in.ProtocolID = 99;
    in.TxFlags = 0x40;
    const Bytes start = {0xC1, 0x33, 0xF1, 0x81, 0x66};
    std::memcpy(in.Data, start.data(), start.size());
    in.DataSize = static_cast<u32>(start.size());
    PASSTHRU_MSG too_big{};
    too_big.DataSize = 4129;

    EXPECT_EQ(io(kwp, FAST_INIT, nullptr, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "FAST_INIT needs an input PASSTHRU_MSG");
    EXPECT_EQ(io(kwp, FAST_INIT, &too_big, nullptr), ERR_INVALID_MSG);
    EXPECT_EQ(last_error(), "DataSize is larger than PASSTHRU_MSG.Data");
    EXPECT_EQ(io(0xFFFFFF00u, FAST_INIT, &in, nullptr), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(last_error(), "unknown channel handle");
    EXPECT_TRUE(sim().core.requests().empty());

    // Without an output the initialisation still runs.
    EXPECT_EQ(io(kwp, FAST_INIT, &in, nullptr), STATUS_NOERROR) << last_error();
    ASSERT_EQ(sim().requests(cmd::FAST_INIT).size(), 1u);
    EXPECT_EQ(sim().requests(cmd::FAST_INIT)[0].payload, start);
    EXPECT_EQ(sim().requests(cmd::FAST_INIT)[0].channel, 2);

    auto out = std::make_unique<PASSTHRU_MSG>();
    std::memset(out.get(), 0xAB, sizeof *out);
    ASSERT_EQ(io(kwp, FAST_INIT, &in, out.get()), STATUS_NOERROR) << last_error();
    const Bytes answer = {0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3};
    EXPECT_EQ(out->ProtocolID, ISO14230);
    EXPECT_EQ(out->RxStatus, 0u);
    EXPECT_EQ(out->TxFlags, 0u);
    EXPECT_NE(out->Timestamp, 0u);
    EXPECT_EQ(out->DataSize, answer.size());
    EXPECT_EQ(out->ExtraDataIndex, answer.size());
    EXPECT_EQ(Bytes(out->Data, out->Data + answer.size()), answer);
    EXPECT_EQ(out->Data[answer.size()], 0);
    EXPECT_EQ(out->Data[PASSTHRU_DATA_SIZE - 1], 0);

    // A reply that no PASSTHRU_MSG can hold leaves only the ProtocolID.
    sim().core.script(cmd::FAST_INIT).data(Bytes(4129, 0x42));
    std::memset(out.get(), 0xAB, sizeof *out);
    EXPECT_EQ(io(kwp, FAST_INIT, &in, out.get()), ERR_FAILED);
    EXPECT_EQ(last_error(), "FAST_INIT response is longer than a PASSTHRU_MSG");
    EXPECT_EQ(out->ProtocolID, ISO14230);
    EXPECT_EQ(out->DataSize, 0u);
    EXPECT_EQ(out->Data[0], 0);
}

TEST_F(IoctlTest, ClearOperationsGoToTheChannel) {
    struct Case {
        u32 id;
        std::uint8_t command;
    };
    const Case cases[] = {{CLEAR_TX_BUFFER, cmd::CLEAR_TX_BUFFER},
                          {CLEAR_RX_BUFFER, cmd::CLEAR_RX_BUFFER},
                          {CLEAR_PERIODIC_MSGS, cmd::CLEAR_PERIODIC},
                          {CLEAR_MSG_FILTERS, cmd::CLEAR_FILTERS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        sim().core.clear_requests();
        EXPECT_EQ(io(can_, c.id, nullptr, nullptr), STATUS_NOERROR) << last_error();
        sim().core.script(c.command).status(0x06);
        EXPECT_EQ(io(can_, c.id, nullptr, nullptr), ERR_INVALID_FLAGS);
        EXPECT_EQ(last_error(), "device returned status 0x06");
        EXPECT_EQ(io(0xFFFFFF00u, c.id, nullptr, nullptr), ERR_INVALID_CHANNEL_ID);
        EXPECT_EQ(sim().channels_of(c.command), (Bytes{1, 1}));
        EXPECT_EQ(sim().core.requests().size(), 2u);
        for (const auto& r : sim().core.requests()) EXPECT_TRUE(r.payload.empty());
    }
}

TEST_F(IoctlTest, ClearRxBufferEmptiesTheLibrarysQueueOnlyWhenAccepted) {
    const u32 other = connect_ok(device_, CAN);  // device channel 2 keeps its messages
    auto queue_five = [&] {
        // Delivered while the library waits for the answer to an unrelated request.
        auto rule = sim().core.script(cmd::CLEAR_TX_BUFFER);
        for (std::uint8_t i = 0; i < 5; ++i) rule.before(sim::frames::rx_message(1, {0, 0, 7, 0xE8, i}));
        rule.before(sim::frames::rx_message(2, {0, 0, 7, 0xE9, 0x99}));
    };
    auto read_all = [&](u32 channel, Status& status) {
        std::vector<PASSTHRU_MSG> msgs(10);
        u32 n = 10;
        status = api().PassThruReadMsgs(channel, msgs.data(), &n, 0);
        return n;
    };
    Status s = 0;

    queue_five();
    ASSERT_EQ(io(can_, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();
    sim().core.script(cmd::CLEAR_RX_BUFFER).status(0x07);
    EXPECT_EQ(io(can_, CLEAR_RX_BUFFER, nullptr, nullptr), ERR_FAILED);
    EXPECT_EQ(read_all(can_, s), 5u);  // a refused clear keeps them
    EXPECT_EQ(s, STATUS_NOERROR);

    queue_five();
    ASSERT_EQ(io(can_, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();
    EXPECT_EQ(io(can_, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();
    EXPECT_EQ(read_all(can_, s), 0u);
    EXPECT_EQ(s, ERR_BUFFER_EMPTY);
    EXPECT_EQ(read_all(other, s), 2u);  // only that channel's queue is emptied
}

TEST_F(IoctlTest, IdsWithoutADeviceCommand) {
    struct Case {
        u32 id;
        Status status;
        std::string text;
    };
    const Case cases[] = {
        {6, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x06"},
        {0x0B, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x0B"},
        {0x0C, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x0C"},
        {0x0D, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x0D"},
        {0, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x00"},
        {0x100, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x100"},
        {0x8F01, ERR_INVALID_IOCTL_ID, "unknown ioctl 0x8F01"},
        {READ_PROG_VOLTAGE, ERR_NOT_SUPPORTED, "this device has no programming voltage generator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(io(0xFFFFFF00u, c.id, nullptr, nullptr), c.status);
        EXPECT_EQ(last_error(), c.text);
    }
    api().PassThruIoctl(0, 6, nullptr, nullptr);
    EXPECT_EQ(api().PassThruSetProgrammingVoltage(0xFFFFFF00u, 12, 5000), ERR_NOT_SUPPORTED);
    EXPECT_EQ(last_error(), "this device has no programming voltage generator");
    EXPECT_TRUE(sim().core.requests().empty());
}

TEST_F(IoctlTest, ReadBusFault) {
    const auto read = [&](u32 channel, std::uint8_t* out) { return io(channel, READ_BUS_FAULT, nullptr, out); };
    std::uint8_t out[16];

    EXPECT_EQ(read(can_, nullptr), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "pOutput is null");
    EXPECT_EQ(read(0xFFFFFF00u, out), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(last_error(), "unknown channel handle");

    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(read(can_, out), STATUS_NOERROR);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
    EXPECT_EQ(last_error(), "no bus fault has been reported for this channel");

    // The channel's own fault, then a newer device-wide one, each arriving with a request.
    sim().core.script(cmd::CLEAR_TX_BUFFER).before(sim::frames::bus_fault(1, 1, 255, 12));
    ASSERT_EQ(io(can_, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();
    ASSERT_EQ(read(can_, out), STATUS_NOERROR);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{1, 0, 0, 0, 255, 0, 0, 0, 12, 0, 0, 0}));
    const u32 first_stamp = get_u32(std::span<const std::uint8_t>(out, 16), 12);
    EXPECT_NE(first_stamp, 0u);
    EXPECT_EQ(last_error(), "the device reported CAN bus-off (transmit errors 255, receive errors 12)");
    std::uint8_t again[16];
    ASSERT_EQ(read(can_, again), STATUS_NOERROR);  // reading does not consume it
    EXPECT_EQ(Bytes(again, again + 16), Bytes(out, out + 16));

    sim().core.script(cmd::CLEAR_TX_BUFFER).before(sim::frames::bus_fault(0, 2, 130, 7));
    ASSERT_EQ(io(can_, CLEAR_TX_BUFFER, nullptr, nullptr), STATUS_NOERROR) << last_error();
    ASSERT_EQ(read(can_, out), STATUS_NOERROR);
    EXPECT_EQ(Bytes(out, out + 12), (Bytes{2, 0, 0, 0, 130, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_EQ(last_error(), "the device reported CAN error-passive (transmit errors 130, receive errors 7)");
}

TEST_F(IoctlTest, ReadVersion) {
    char fw[80], dll[80], api_version[80];
    auto reset = [&] {
        std::memset(fw, 'x', sizeof fw);
        std::memset(dll, 'x', sizeof dll);
        std::memset(api_version, 'x', sizeof api_version);
    };
    reset();
    EXPECT_EQ(api().PassThruReadVersion(device_, fw, nullptr, api_version), ERR_NULL_PARAMETER);
    EXPECT_EQ(last_error(), "a version buffer is null");
    EXPECT_EQ(fw[0], 'x');
    EXPECT_EQ(api_version[0], 'x');

    // The library's own versions are written even when the device is unknown.
    EXPECT_EQ(api().PassThruReadVersion(0xFFFFFF00u, fw, dll, api_version), ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(last_error(), "unknown device handle");
    EXPECT_STREQ(dll, "1.0.6");
    EXPECT_STREQ(api_version, "04.04");
    EXPECT_EQ(dll[6], 'x');
    EXPECT_EQ(fw[0], 'x');
    EXPECT_TRUE(sim().core.requests().empty());

    // The top byte of each packed version is not part of it.
    sim().core.update([](sim::UnitState& s) {
        s.identity.esp_fw = 0xFF010203;
        s.identity.stm32_fw = 0x0002000A;
    });
    reset();
    ASSERT_EQ(api().PassThruReadVersion(device_, fw, dll, api_version), STATUS_NOERROR) << last_error();
    EXPECT_STREQ(fw, "ESP 1.2.3 / STM 2.0.10");
    EXPECT_STREQ(dll, "1.0.6");
    EXPECT_STREQ(api_version, "04.04");
    ASSERT_EQ(sim().requests(cmd::GET_VERSION).size(), 1u);
    EXPECT_EQ(sim().requests(cmd::GET_VERSION)[0].channel, 0);

    sim().core.script(cmd::GET_VERSION).data(Bytes(11, 1));
    reset();
    EXPECT_EQ(api().PassThruReadVersion(device_, fw, dll, api_version), ERR_FAILED);
    EXPECT_EQ(last_error(), "short GET_VERSION response");
    EXPECT_EQ(fw[0], 'x');

    sim().core.script(cmd::GET_VERSION).status(0x10);
    EXPECT_EQ(api().PassThruReadVersion(device_, fw, dll, api_version), ERR_BUFFER_EMPTY);
    EXPECT_EQ(last_error(), "device returned status 0x10");
}

TEST_F(IoctlTest, DeviceTarget) {
    const std::string target = sim().tcp_target();
    char buf[80];
    struct Case {
        u32 device;
        bool null_buffer;
        u32 size;
        Status status;
        std::string text;    // the last-error text after a failure
        std::string result;  // the buffer after success
    };
    const Case cases[] = {
        {device_, true, 80, ERR_NULL_PARAMETER, "pTarget is null or empty", ""},
        {device_, false, 0, ERR_NULL_PARAMETER, "pTarget is null or empty", ""},
        {0xFFFFFF00u, false, 80, ERR_INVALID_DEVICE_ID, "unknown device handle", ""},
        {can_, false, 80, ERR_INVALID_DEVICE_ID, "unknown device handle", ""},
        {device_, false, 1, STATUS_NOERROR, "", ""},
        {device_, false, 5, STATUS_NOERROR, "", target.substr(0, 4)},
        {device_, false, 80, STATUS_NOERROR, "", target},
        {device_, false, static_cast<u32>(target.size() + 1), STATUS_NOERROR, "", target},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("device {} size {}", c.device, c.size));
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(api().ZorvikDeviceTarget(c.device, c.null_buffer ? nullptr : buf, c.size), c.status);
        if (c.status == STATUS_NOERROR) {
            EXPECT_EQ(std::string(buf), c.result);
            EXPECT_EQ(buf[c.result.size() + 1], 'x');  // nothing written after the NUL
        } else {
            EXPECT_EQ(last_error(), c.text);
            EXPECT_EQ(buf[0], 'x');
        }
    }
    EXPECT_TRUE(sim().core.requests().empty());
}

}  // namespace
}  // namespace zorvik::itest
