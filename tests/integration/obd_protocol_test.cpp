// The simulated car has its OBD on one protocol, as zorvik_sim --obd-protocol chooses it. Through
// the loaded library: each protocol's OBD request is answered on the car's protocol only, and a
// K-line initialisation that no ECU answers fails as J2534 has it, ERR_FAILED, saying so.
#include <cstring>
#include <map>

#include "session.hpp"
#include "vehicle.hpp"

namespace zorvik::itest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::ObdProtocol;
namespace proto = sim::protocol;

class ObdProtocolTest : public Session {
protected:
    // Writes one message and reads what comes back within `timeout` ms.
    std::pair<Status, std::vector<Bytes>> exchange(u32 channel, u32 protocol, const Bytes& request, u32 timeout) {
        // Zero-initialising the message leaves every field the test does not set at zero, so only
        // ProtocolID, DataSize and Data carry meaning.
        PASSTHRU_MSG msg{};
        msg.ProtocolID = protocol;
        msg.DataSize = static_cast<u32>(request.size());
        std::memcpy(msg.Data, request.data(), request.size());
        // The count is in/out: it asks for one message to be sent, and the library may lower it to
        // the number actually written.
        u32 n = 1;
        const Status w = api().PassThruWriteMsgs(channel, &msg, &n, 1000);
        // A failed write is only reported, not fatal, so the read below still runs and its status
        // is returned.
        EXPECT_EQ(w, STATUS_NOERROR) << last_error();
        // There are four receive slots, and `got` starts as that capacity; after the read it holds
        // how many slots were filled.
        std::vector<PASSTHRU_MSG> slots(4);
        u32 got = static_cast<u32>(slots.size());
        const Status r = api().PassThruReadMsgs(channel, slots.data(), &got, timeout);
        std::vector<Bytes> out;
        // Only the first `got` slots are converted, and each is cut to its own DataSize.
        for (u32 i = 0; i < got; ++i) out.emplace_back(slots[i].Data, slots[i].Data + slots[i].DataSize);
        return {r, out};
    }
};

TEST_F(ObdProtocolTest, AnsweredOnTheVehiclesProtocolOnly) {
    const Bytes pids = {0x41, 0x00, 0x88, 0x18, 0x00, 0x00};
    // Appends the shared payload to a header. For example, the three-byte ISO 9141 header plus the
    // six `pids` bytes gives a nine-byte expected answer.
    const auto with = [](Bytes head, const Bytes& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Each row is one bus. `heard_by` is the single vehicle protocol on which the request gets
    // `answer`, and on every other protocol the bus stays silent.
    struct Bus {
        const char* what;
        u32 protocol, flags, baud;
        Bytes request, answer;
        ObdProtocol heard_by;
    };
    const Bus buses[] = {
        {"ISO 15765 11-bit", proto::ISO15765, 0, 500000, {0, 0, 7, 0xDF, 0x01, 0x00}, with({0, 0, 7, 0xE8}, pids),
         ObdProtocol::Iso15765_11bit},
        {"ISO 15765 29-bit", proto::ISO15765, CAN_29BIT_ID, 500000, {0x18, 0xDB, 0x33, 0xF1, 0x01, 0x00},
         with({0x18, 0xDA, 0xF1, 0x10}, pids), ObdProtocol::Iso15765_29bit},
        {"ISO 9141", proto::ISO9141, 0, 10400, {0x68, 0x6A, 0xF1, 0x01, 0x00}, with({0x48, 0x6B, 0x10}, pids),
         ObdProtocol::Iso9141},
        {"ISO 14230", proto::ISO14230, 0, 10400, {0xC2, 0x33, 0xF1, 0x01, 0x00}, with({0x86, 0xF1, 0x10}, pids),
         ObdProtocol::Iso14230},
    };
    // Each row is one K-line initialisation, with the ioctl to issue, the bytes expected back, and
    // the one vehicle protocol whose ECU answers it.
    struct Init {
        const char* what;
        u32 protocol, ioctl;
        Bytes answer;
        ObdProtocol answered_by;
        std::string failure;  // the last-error text when no ECU answers
    };
    const Init inits[] = {
        {"five-baud on ISO 9141", proto::ISO9141, FIVE_BAUD_INIT, {0x08, 0x08}, ObdProtocol::Iso9141,
         "no ECU answered the five-baud initialisation (device status 0x09)"},
        {"five-baud on ISO 14230", proto::ISO14230, FIVE_BAUD_INIT, {0xEF, 0x8F}, ObdProtocol::Iso14230,
         "no ECU answered the five-baud initialisation (device status 0x09)"},
        {"fast on ISO 14230", proto::ISO14230, FAST_INIT, {0x83, 0xF1, 0x10, 0xC1, 0xEF, 0x8F, 0xC3},
         ObdProtocol::Iso14230, "no ECU answered the fast initialisation (device status 0x09)"},
    };
    // Each pass sets the car's protocol before opening, so each device sees exactly one simulated
    // protocol.
    for (const ObdProtocol choice : sim::OBD_PROTOCOLS) {
        SCOPED_TRACE(sim::obd_protocol_name(choice));
        SimUnit& u = unit();
        u.core.update([&](sim::UnitState& s) { s.vehicle.obd_protocol = choice; });
        const u32 device = open_ok(u.tcp_target());
        // Both CAN rows share ISO15765, so the 29-bit channel overwrites the 11-bit one here; only
        // the two K-line entries are looked up later.
        std::map<u32, u32> channel_of;  // by protocol, the K-line ones for the inits
        for (const Bus& b : buses) {
            SCOPED_TRACE(b.what);
            u32 channel = 0;
            // ASSERT stops the whole test, because the later exchanges and inits need this
            // channel.
            ASSERT_EQ(connect(device, b.protocol, channel, b.flags, b.baud), STATUS_NOERROR) << last_error();
            channel_of[b.protocol] = channel;
            // An answer comes within milliseconds; silence is looked at for a quarter second.
            const bool heard = b.heard_by == choice;
            const auto [status, got] = exchange(channel, b.protocol, b.request, heard ? 2000 : 250);
            if (heard) {
                EXPECT_EQ(status, STATUS_NOERROR) << last_error();
                EXPECT_EQ(got, std::vector<Bytes>{b.answer});
            } else {
                EXPECT_EQ(status, ERR_BUFFER_EMPTY);
                EXPECT_EQ(last_error(), "no messages available");
                EXPECT_TRUE(got.empty());
            }
        }
        // The inits reuse channels opened by the bus loop, so that loop must come first or `at`
        // would throw.
        for (const Init& i : inits) {
            SCOPED_TRACE(i.what);
            const u32 channel = channel_of.at(i.protocol);
            std::uint8_t address = 0x33;
            std::uint8_t key_bytes[8] = {};
            SBYTE_ARRAY in{1, &address};
            // The output capacity of 8 is what the failure branch expects to find unchanged.
            SBYTE_ARRAY out{sizeof key_bytes, key_bytes};
            PASSTHRU_MSG start{};
            const Bytes start_communication = {0xC1, 0x33, 0xF1, 0x81, 0x66};
            std::memcpy(start.Data, start_communication.data(), start_communication.size());
            start.DataSize = static_cast<u32>(start_communication.size());
            PASSTHRU_MSG response{};
            const bool five = i.ioctl == FIVE_BAUD_INIT;
            // Five-baud passes byte arrays (address in, key bytes out), while fast init passes
            // whole messages (start request in, response out).
            const Status s = five ? api().PassThruIoctl(channel, FIVE_BAUD_INIT, &in, &out)
                                  : api().PassThruIoctl(channel, FAST_INIT, &start, &response);
            const Bytes got = five ? Bytes(key_bytes, key_bytes + out.NumOfBytes)
                                   : Bytes(response.Data, response.Data + response.DataSize);
            if (i.answered_by == choice) {
                EXPECT_EQ(s, STATUS_NOERROR) << last_error();
                EXPECT_EQ(got, i.answer);
            } else {
                EXPECT_EQ(s, ERR_FAILED);
                EXPECT_EQ(last_error(), i.failure);
                // The expected 8 is the capacity set above and the 0 comes from the
                // zero-initialised response, so a failed init must write nothing back.
                EXPECT_EQ(five ? out.NumOfBytes : response.DataSize, five ? 8u : 0u);  // untouched
            }
        }
    }
}

// Only the interface's "no ECU answered" is worded so; its other refusals keep their own status.
TEST_F(ObdProtocolTest, OtherInitRefusalsKeepTheirStatus) {
    SimUnit& u = unit();
    const u32 device = open_ok(u.tcp_target());
    u32 kwp = 0;
    ASSERT_EQ(connect(device, proto::ISO14230, kwp, 0, 10400), STATUS_NOERROR) << last_error();
    // The simulated device is scripted to reply to the fast-init command with status 0x10 rather
    // than the 0x09 that the first test's silent ECU produces.
    u.core.script(cmd::FAST_INIT).status(0x10);
    PASSTHRU_MSG start{};
    start.DataSize = 1;
    // A one-byte zeroed start message with no response buffer is refused as ERR_BUFFER_EMPTY, not
    // ERR_FAILED, and the last error carries the generic device-status wording.
    EXPECT_EQ(api().PassThruIoctl(kwp, FAST_INIT, &start, nullptr), ERR_BUFFER_EMPTY);
    EXPECT_EQ(last_error(), "device returned status 0x10");
    u.core.script(cmd::FIVE_BAUD_INIT).status(0x07);
    std::uint8_t address = 0x33, key_bytes[2] = {};
    SBYTE_ARRAY in{1, &address}, out{2, key_bytes};
    // Status 0x07 also maps to ERR_FAILED but keeps the generic wording, so the "no ECU answered"
    // text is tied to the status value and not to the error code.
    EXPECT_EQ(api().PassThruIoctl(kwp, FIVE_BAUD_INIT, &in, &out), ERR_FAILED);
    EXPECT_EQ(last_error(), "device returned status 0x07");
}

}  // namespace
}  // namespace zorvik::itest
