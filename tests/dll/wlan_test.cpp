// WiFi adapter tuning over a fake platform that can refuse any call with any code and
// records every call in order; and the platform's own (the Linux stand-in, or Wine's DLLs).

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "wlan.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zorvik {
namespace {

// Tests that WiFi tuning sets the wireless adapter power-saving value to 0 on mains and battery in
// the active power scheme, then picks one connected WLAN interface, sets media streaming mode to 1
// and background scanning to 0, and that restoring puts each changed value back no more than once.
// FakeWifi stands in for WifiPlatform: each call appends a label to its log and may return a
// scripted error code, so the tests check the exact call order and the notes built from those
// codes. WifiTuningTest gives each test a new shared fake and adds interfaces with numbered GUIDs.
// take_log returns the log and clears it, so each check sees only the calls made since the
// previous one. The last test runs on the real platform, and on Windows it is skipped unless
// running under Wine.
constexpr Guid SCHEME = {0x8c5e7fda, 0xe8bf, 0x4a96, {0x9a, 0x85, 0xa6, 0xe2, 0x3a, 0x8c, 0x63, 0x5c}};
// The handle the fake hands out from wlan_open; every WLAN call on the fake checks it, and a
// moved-from WlanRestore reports 0 instead.
constexpr WlanClient CLIENT = 0x5150;

// Only data1 differs between interfaces, so interface n has data1 == n and the log's "#n" tags
// name it; add_interface counts from 1.
Guid interface_guid(std::uint32_t n) { return Guid{n, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// Writes v little-endian at byte offset at, e.g. 0x0102 at 0 gives bytes 02 01 00 00; the caller
// must leave room for four bytes.
void put_le32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A WLAN_CONNECTION_ATTRIBUTES answer.
std::vector<std::uint8_t> connection(std::string_view ssid, std::uint32_t state = 1,
                                     std::optional<std::uint32_t> length = std::nullopt,
                                     std::size_t size = CONNECTION_ATTRIBUTES_SIZE) {
    // Built at least CONNECTION_ATTRIBUTES_SIZE long and filled with 0xEE so the fields below
    // always fit, then resized to the asked size; the tests use 603 as a too-short answer and 700
    // as a longer one that must still work.
    std::vector<std::uint8_t> bytes(std::max(size, CONNECTION_ATTRIBUTES_SIZE), 0xEE);
    put_le32(bytes, CONNECTION_STATE_OFFSET, state);
    // length overrides the stored name length, so a test can claim more bytes than the name has,
    // e.g. 40 for a 32-byte name.
    put_le32(bytes, CONNECTION_SSID_LENGTH_OFFSET, length.value_or(static_cast<std::uint32_t>(ssid.size())));
    // At most SSID_MAX_BYTES bytes are copied; any bytes beyond the name keep the 0xEE filler.
    for (std::size_t i = 0; i < ssid.size() && i < SSID_MAX_BYTES; ++i) {
        bytes[CONNECTION_SSID_OFFSET + i] = static_cast<std::uint8_t>(ssid[i]);
    }
    // Truncation happens after the fields are written, so a short size cuts off whatever lies past
    // it.
    bytes.resize(size);
    return bytes;
}

// The four-byte answer for an opcode 3 or 2 query, e.g. u32_bytes(1) is 01 00 00 00.
std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
    std::vector<std::uint8_t> b(4);
    put_le32(b, 0, v);
    return b;
}

// One WLAN interface as the fake reports it; state is what enumeration lists, while
// current_connection carries its own state, so the two can disagree. An empty optional answer
// makes the query succeed with no data.
struct FakeInterface {
    Guid guid;
    // The tests use 1 for connected and 0 for not connected.
    std::uint32_t state = 1;
    std::optional<std::vector<std::uint8_t>> current_connection;  // opcode 7
    // These defaults, 0 and 1, are what the tests expect tuning to save and later write back.
    std::optional<std::vector<std::uint8_t>> media_streaming = u32_bytes(0);  // opcode 3
    std::optional<std::vector<std::uint8_t>> background_scan = u32_bytes(1);  // opcode 2
};

// Every call is logged; `refuse[label]` holds the codes that the 1st, 2nd, ... call with that
// label returns (0 past the end). Labels: scheme, read_ac, read_dc, write_ac, write_dc, apply,
// open, enum, query7, query3, query2, set3, set2.
class FakeWifi final : public WifiPlatform {
public:
    // Returned by get_active_scheme; resetting it makes the call succeed without a scheme.
    std::optional<Guid> scheme = SCHEME;
    // Current mains and battery values: reads return them and only successful writes replace them,
    // so a test can check the value left after a restore.
    std::uint32_t ac = 0, dc = 0;
    std::vector<FakeInterface> interfaces;
    // When set, enumeration succeeds but leaves the list empty.
    bool list_missing = false;
    // Set to 0 to make wlan_open succeed with a null handle.
    WlanClient client = CLIENT;
    // Scripted error codes per label, used up one per call.
    std::map<std::string, std::vector<std::uint32_t>> refuse;
    std::vector<std::string> log;
    // Handles opened minus handles closed; tests expect 0 once every holder has closed, and a null
    // client is never counted.
    int open_handles = 0;

    std::uint32_t get_active_scheme(std::optional<Guid>& out) override {
        log.push_back("scheme");
        // The call is logged before the refusal check, so refused calls also appear in the log.
        if (auto c = code("scheme")) return c;
        // When scheme is empty, the caller sees code 0 with no GUID.
        out = scheme;
        return 0;
    }
    std::uint32_t read_ac_value(const Guid& s, const Guid& g, const Guid& p, std::uint32_t& value) override {
        // Checked before logging: every read and write must address this scheme's wireless adapter
        // power-saving setting.
        check(s, g, p);
        log.push_back("read_ac");
        if (auto c = code("read_ac")) return c;
        value = ac;
        return 0;
    }
    std::uint32_t read_dc_value(const Guid& s, const Guid& g, const Guid& p, std::uint32_t& value) override {
        check(s, g, p);
        log.push_back("read_dc");
        if (auto c = code("read_dc")) return c;
        value = dc;
        return 0;
    }
    std::uint32_t write_ac_value(const Guid& s, const Guid& g, const Guid& p, std::uint32_t value) override {
        check(s, g, p);
        // The log carries the value, e.g. "write_ac 0" while tuning and "write_ac 1" when
        // restoring a saved 1.
        log.push_back(fmt::format("write_ac {}", value));
        if (auto c = code("write_ac")) return c;
        // A refused write returned above, leaving ac unchanged.
        ac = value;
        return 0;
    }
    std::uint32_t write_dc_value(const Guid& s, const Guid& g, const Guid& p, std::uint32_t value) override {
        check(s, g, p);
        log.push_back(fmt::format("write_dc {}", value));
        if (auto c = code("write_dc")) return c;
        dc = value;
        return 0;
    }
    std::uint32_t set_active_scheme(const Guid& s) override {
        // A scheme other than SCHEME fails the test but still returns the scripted code.
        EXPECT_EQ(s, SCHEME);
        log.push_back("apply");
        return code("apply");
    }

    std::uint32_t wlan_open(std::uint32_t version, WlanClient& out) override {
        // The tuning must ask for version 2.
        EXPECT_EQ(version, 2u);
        log.push_back("open");
        if (auto c = code("open")) return c;
        out = client;
        // Only a non-zero handle counts as open, matching WlanServiceNotOpened, where a null
        // handle counts as a failure.
        if (client != 0) ++open_handles;
        return 0;
    }
    std::uint32_t wlan_enum_interfaces(WlanClient c, std::optional<std::vector<WlanInterface>>& list) override {
        EXPECT_EQ(c, CLIENT);
        log.push_back("enum");
        if (auto e = code("enum")) return e;
        // list stays untouched, so the caller sees success without a list.
        if (list_missing) return 0;
        std::vector<WlanInterface> out;
        // Enumeration reports each interface's own state field, not the state inside its
        // connection answer.
        for (const auto& i : interfaces) out.push_back({i.guid, i.state});
        list = out;
        return 0;
    }
    std::uint32_t wlan_query(WlanClient c, const Guid& guid, std::uint32_t opcode,
                             std::optional<std::vector<std::uint8_t>>& data) override {
        EXPECT_EQ(c, CLIENT);
        // Logged as e.g. "query7 #2": the opcode, then the interface's data1.
        log.push_back(fmt::format("query{} #{}", opcode, guid.data1));
        // The refusal label leaves out the interface, so refuse["query7"] counts query7 calls
        // across all interfaces.
        if (auto e = code(fmt::format("query{}", opcode))) return e;
        FakeInterface& i = find(guid);
        switch (opcode) {
            // Opcode 7 is the current connection, 3 media streaming and 2 background scanning;
            // copying an empty optional gives success without data.
            case 7: data = i.current_connection; break;
            case 3: data = i.media_streaming; break;
            case 2: data = i.background_scan; break;
            // Any other opcode fails the test and leaves data as it was.
            default: ADD_FAILURE() << "opcode " << opcode;
        }
        return 0;
    }
    std::uint32_t wlan_set(WlanClient c, const Guid& guid, std::uint32_t opcode, std::uint32_t value) override {
        EXPECT_EQ(c, CLIENT);
        // Logged as e.g. "set3 #1 1": opcode, interface data1, value.
        log.push_back(fmt::format("set{} #{} {}", opcode, guid.data1, value));
        if (auto e = code(fmt::format("set{}", opcode))) return e;
        // A refused set returned above, so the stored answer is only replaced on success.
        FakeInterface& i = find(guid);
        (opcode == 3 ? i.media_streaming : i.background_scan) = u32_bytes(value);
        return 0;
    }
    // Closing is never refused; each close decrements open_handles, so closing twice leaves the
    // count below zero.
    void wlan_close(WlanClient c) override {
        EXPECT_EQ(c, CLIENT);
        log.push_back("close");
        --open_handles;
    }

    // Hands back the log so far and leaves it empty.
    std::vector<std::string> take_log() { return std::exchange(log, {}); }

private:
    // Counts every call per label, refused or not; call n (from 0) returns refuse[label][n], or 0
    // past the end. With refuse["write_ac"] = {0, 5}, the tuning write succeeds and the restore
    // write returns 5.
    std::uint32_t code(const std::string& label) {
        const std::size_t n = calls_[label]++;
        auto it = refuse.find(label);
        if (it == refuse.end() || n >= it->second.size()) return 0;
        return it->second[n];
    }
    // Every power-value call must name SCHEME, the wireless adapter subgroup and the power-saving
    // setting.
    void check(const Guid& s, const Guid& g, const Guid& p) {
        EXPECT_EQ(s, SCHEME);
        EXPECT_EQ(g, WIRELESS_ADAPTER_SUBGROUP);
        EXPECT_EQ(p, POWER_SAVING_MODE_SETTING);
    }
    // An unknown GUID fails the test and falls back to the first interface.
    FakeInterface& find(const Guid& guid) {
        for (auto& i : interfaces) {
            if (i.guid == guid) return i;
        }
        ADD_FAILURE() << "unknown interface";
        return interfaces.front();
    }

    // Call counts last for the fake's whole life; take_log does not reset them, so a script spans
    // tuning and restore.
    std::map<std::string, std::size_t> calls_;
};

using Log = std::vector<std::string>;
using Notes = std::vector<std::string>;

class WifiTuningTest : public ::testing::Test {
protected:
    // tune_wifi and WlanRestore take the fake as a shared pointer, and the test keeps its own to
    // inspect it.
    std::shared_ptr<FakeWifi> fake = std::make_shared<FakeWifi>();

    // Interface n, counting from 1, gets interface_guid(n) and a connected answer for ssid; the
    // returned reference is invalidated by the next push_back, so callers use it at once.
    FakeInterface& add_interface(std::string_view ssid, std::uint32_t state = 1) {
        const auto n = static_cast<std::uint32_t>(fake->interfaces.size() + 1);
        fake->interfaces.push_back(FakeInterface{interface_guid(n), state, connection(ssid)});
        return fake->interfaces.back();
    }
};

// ---- records are movable, not copyable -----------------------------------------------------

static_assert(!std::is_copy_constructible_v<WlanRestore> && !std::is_copy_assignable_v<WlanRestore>);
// The tests rely on each record having a single owner: copies are rejected at compile time and
// moves must not throw.
static_assert(std::is_nothrow_move_constructible_v<WlanRestore> && std::is_nothrow_move_assignable_v<WlanRestore>);
static_assert(!std::is_copy_constructible_v<PowerRestore> && std::is_nothrow_move_constructible_v<PowerRestore>);
static_assert(!std::is_copy_constructible_v<WifiTuning> && std::is_nothrow_move_constructible_v<WifiTuning>);
// Tests reset a WifiTuning by assigning WifiTuning{}, which triggers what the old value does on
// destruction.
static_assert(std::is_move_assignable_v<WifiTuning>);

// ---- the power half ------------------------------------------------------------------------

TEST_F(WifiTuningTest, PowerAlreadyAtMaximumPerformanceChangesNothing) {
    // One interface named with the prefix, so the WLAN half succeeds without a note.
    add_interface("ZORVIK-1A2B");
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, Notes{});
    ASSERT_TRUE(tuning.power);
    EXPECT_FALSE(tuning.power->saved_ac);
    EXPECT_FALSE(tuning.power->saved_dc);
    EXPECT_FALSE(tuning.power->note);
    const Log log = fake->take_log();
    // With both values already 0 only the scheme and two reads occur; log[3] being "open" shows no
    // write or apply came first.
    EXPECT_EQ(Log(log.begin(), log.begin() + 3), (Log{"scheme", "read_ac", "read_dc"}));
    EXPECT_EQ(log[3], "open");  // nothing written, the scheme not applied again

    // Dropping the WLAN record first leaves only the power half for the restore, which has nothing
    // saved.
    tuning.wlan.reset();
    fake->take_log();
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    tuning.power.reset();
    // Dropping a power record with nothing saved writes nothing.
    EXPECT_EQ(fake->take_log(), Log{});
}

TEST_F(WifiTuningTest, OnlyBatteryValueNonZero) {
    // Only the non-zero battery value is saved and written, followed by one apply.
    fake->dc = 2;
    auto power = tune_power_policy(fake);
    ASSERT_TRUE(power);
    EXPECT_FALSE(power->saved_ac);
    EXPECT_EQ(power->saved_dc, 2u);
    EXPECT_FALSE(power->note);
    EXPECT_EQ(fake->take_log(), (Log{"scheme", "read_ac", "read_dc", "write_dc 0", "apply"}));

    EXPECT_EQ(restore_power_policy(*power), std::nullopt);
    // Restoring writes the saved 2 back and applies again.
    EXPECT_EQ(fake->take_log(), (Log{"write_dc 2", "apply"}));
    EXPECT_EQ(fake->dc, 2u);
}

TEST_F(WifiTuningTest, BothValuesWrittenAndPutBack) {
    fake->ac = 1;
    fake->dc = 3;
    auto power = tune_power_policy(fake);
    ASSERT_TRUE(power);
    EXPECT_EQ(power->saved_ac, 1u);
    EXPECT_EQ(power->saved_dc, 3u);
    EXPECT_EQ(power->scheme, SCHEME);
    // Mains is written before battery, then the scheme is applied once.
    EXPECT_EQ(fake->take_log(), (Log{"scheme", "read_ac", "read_dc", "write_ac 0", "write_dc 0", "apply"}));
    EXPECT_EQ(restore_power_policy(*power), std::nullopt);
    EXPECT_EQ(fake->take_log(), (Log{"write_ac 1", "write_dc 3", "apply"}));
}

TEST_F(WifiTuningTest, BothPowerWritesRefused) {
    fake->ac = 1;
    fake->dc = 3;
    // Both writes refused: the power half yields no record and a note joining both codes, mains
    // first.
    fake->refuse["write_ac"] = {5};
    fake->refuse["write_dc"] = {87};
    WifiTuning tuning = tune_wifi(fake);
    ASSERT_FALSE(tuning.notes.empty());
    EXPECT_EQ(tuning.notes[0],
              "wireless power policy not set: the wireless adapter power setting could not be written on mains "
              "(error 5), on battery (error 87)");
    EXPECT_FALSE(tuning.power);
    Log log = fake->take_log();
    EXPECT_EQ(Log(log.begin(), log.begin() + 5), (Log{"scheme", "read_ac", "read_dc", "write_ac 0", "write_dc 0"}));
    // With no write accepted, apply is skipped.
    EXPECT_EQ(log[5], "open");  // no apply after nothing was written

    restore_wifi(tuning);
    tuning = WifiTuning{};
    // Without a power record, restoring and dropping the tuning must neither write nor apply.
    for (const auto& entry : fake->take_log()) EXPECT_FALSE(entry.starts_with("write") || entry == "apply") << entry;
}

TEST_F(WifiTuningTest, OneWriteRefusedIsANote) {
    fake->ac = 1;
    fake->dc = 3;
    // A refused mains write drops saved_ac, so restore puts back only the battery value, and the
    // refusal becomes the record's note.
    fake->refuse["write_ac"] = {5};
    auto power = tune_power_policy(fake);
    ASSERT_TRUE(power);
    EXPECT_FALSE(power->saved_ac);
    EXPECT_EQ(power->saved_dc, 3u);
    EXPECT_EQ(power->note, "incomplete: on mains (error 5)");
    EXPECT_EQ(fake->take_log(), (Log{"scheme", "read_ac", "read_dc", "write_ac 0", "write_dc 0", "apply"}));
    EXPECT_EQ(restore_power_policy(*power), std::nullopt);
    EXPECT_EQ(fake->take_log(), (Log{"write_dc 3", "apply"}));
}

TEST_F(WifiTuningTest, ApplyingTheSchemeRefused) {
    fake->ac = 1;
    fake->dc = 1;
    // A refused apply keeps both saved values, so restoring still writes them back.
    fake->refuse["apply"] = {1168};
    WifiTuning tuning = tune_wifi(fake);
    ASSERT_FALSE(tuning.notes.empty());
    EXPECT_EQ(tuning.notes[0], "wireless power policy: incomplete: re-applying the power scheme (error 1168)");
    ASSERT_TRUE(tuning.power);
    EXPECT_EQ(tuning.power->saved_ac, 1u);
    EXPECT_EQ(tuning.power->saved_dc, 1u);
    tuning.wlan.reset();
    fake->take_log();
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    EXPECT_EQ(fake->take_log(), (Log{"write_ac 1", "write_dc 1", "apply"}));
}

TEST_F(WifiTuningTest, SchemeNotReadable) {
    // The error text carries the platform code; the next case shows code 0 when success came
    // without a scheme.
    fake->refuse["scheme"] = {2};
    EXPECT_EQ(tune_power_policy(fake).error(), "the active power scheme could not be read (error 2)");
    fake->scheme.reset();  // success without a block
    EXPECT_EQ(tune_power_policy(fake).error(), "the active power scheme could not be read (error 0)");
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes[0], "wireless power policy not set: the active power scheme could not be read (error 0)");
}

TEST_F(WifiTuningTest, SettingNotReadable) {
    fake->refuse["read_ac"] = {1};
    EXPECT_EQ(tune_power_policy(fake).error(), "the wireless adapter power setting could not be read (error 1)");
    // A refused mains read stops before the battery read.
    EXPECT_EQ(fake->take_log(), (Log{"scheme", "read_ac"}));  // the battery value is not read
    // 4294967295 is the largest uint32 and prints unsigned, in full.
    fake->refuse["read_dc"] = {4294967295u};
    EXPECT_EQ(tune_power_policy(fake).error(),
              "the wireless adapter power setting could not be read (error 4294967295)");
    EXPECT_EQ(fake->take_log(), (Log{"scheme", "read_ac", "read_dc"}));
}

TEST_F(WifiTuningTest, PowerRestoreRefused) {
    fake->ac = 1;
    fake->dc = 2;
    auto power = tune_power_policy(fake);
    ASSERT_TRUE(power);
    fake->take_log();
    // The first write of each kind, during tuning, succeeds; the second, during restore, fails.
    fake->refuse["write_ac"] = {0, 5};
    fake->refuse["write_dc"] = {0, 6};
    EXPECT_EQ(restore_power_policy(*power),
              "the wireless adapter power setting was not put back on mains (error 5), on battery (error 6)");
    // Apply follows only when at least one restore write went through.
    EXPECT_EQ(fake->take_log(), (Log{"write_ac 1", "write_dc 2"}));  // nothing written: no apply
    // Not retried: the values left the record before they were written.
    EXPECT_FALSE(power->saved_ac);
    EXPECT_FALSE(power->saved_dc);
    EXPECT_EQ(restore_power_policy(*power), std::nullopt);
    // Replacing the record drops it, which writes nothing since both values were already taken.
    power = std::unexpected(std::string("gone"));
    EXPECT_EQ(fake->take_log(), Log{});
}

TEST_F(WifiTuningTest, PowerRestoreApplyRefused) {
    fake->ac = 1;
    auto power = tune_power_policy(fake);
    ASSERT_TRUE(power);
    // Apply succeeds while tuning (call 0) and returns 31 while restoring (call 1); the message
    // names only the apply.
    fake->refuse["apply"] = {0, 31};
    EXPECT_EQ(restore_power_policy(*power),
              "the wireless adapter power setting was not put back re-applying the power scheme (error 31)");
}

// ---- the WLAN half -------------------------------------------------------------------------

TEST_F(WifiTuningTest, OneConnectedInterfaceWithoutThePrefixIsTuned) {
    // A single connected interface is tuned whatever its network name.
    add_interface("HomeNet");
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, Notes{});
    ASSERT_TRUE(tuning.wlan);
    EXPECT_EQ(tuning.wlan->ssid, "HomeNet");
    EXPECT_EQ(tuning.wlan->interface_guid, interface_guid(1));
    EXPECT_EQ(tuning.wlan->client(), CLIENT);
    EXPECT_EQ(tuning.wlan->saved_media_streaming, 0u);
    EXPECT_EQ(tuning.wlan->saved_background_scan, 1u);
    const Log log = fake->take_log();
    EXPECT_EQ(Log(log.begin() + 3, log.end()),
              (Log{"open", "enum", "query7 #1", "query3 #1", "set3 #1 1", "query2 #1", "set2 #1 0"}));
    EXPECT_EQ(fake->open_handles, 1);  // stays open until the record is dropped

    EXPECT_EQ(restore_wifi(tuning), Notes{});
    // Restore writes back the saved 0 and 1 in the same order without closing the handle.
    EXPECT_EQ(fake->take_log(), (Log{"set3 #1 0", "set2 #1 1"}));
    tuning = WifiTuning{};
    // The handle closes only when the record is dropped.
    EXPECT_EQ(fake->take_log(), Log{"close"});
    EXPECT_EQ(fake->open_handles, 0);
}

TEST_F(WifiTuningTest, SecondInterfaceOnTheDeviceNetworkInLowerCase) {
    add_interface("Office");
    // With two connected interfaces, the one whose name starts with ZORVIK- in any case is chosen,
    // and only it is queried for its settings.
    add_interface("zorvik-4f2a");
    auto wlan = tune_wlan_interface(fake);
    ASSERT_TRUE(wlan);
    EXPECT_EQ(wlan->ssid, "zorvik-4f2a");
    EXPECT_EQ(wlan->interface_guid, interface_guid(2));
    EXPECT_EQ(fake->take_log(), (Log{"open", "enum", "query7 #1", "query7 #2", "query3 #2", "set3 #2 1", "query2 #2",
                                     "set2 #2 0"}));
}

TEST_F(WifiTuningTest, TwoInterfacesNeitherOnTheDeviceNetwork) {
    fake->dc = 1;
    add_interface("Office");
    add_interface("Guest");
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes,
              Notes{"WiFi tuning skipped: 2 WLAN interfaces are connected and none is on a ZORVIK- network"});
    EXPECT_FALSE(tuning.wlan);
    ASSERT_TRUE(tuning.power);  // the power half's result stands
    EXPECT_EQ(tuning.power->saved_dc, 1u);
    EXPECT_EQ(fake->open_handles, 0);  // the handle was closed before tune_wifi returned
    EXPECT_EQ(fake->log.back(), "close");
}

TEST_F(WifiTuningTest, NoConnectedInterface) {
    // Each interface fails the connected check a different way: #1 by its listed state, so it is
    // never queried.
    add_interface("ZORVIK-1", 0);  // not connected
    add_interface("ZORVIK-2").current_connection = connection("ZORVIK-2", 0);  // the connection says no
    add_interface("ZORVIK-3").current_connection = connection("ZORVIK-3", 1, std::nullopt, 603);  // short
    add_interface("ZORVIK-4").current_connection.reset();  // no data
    add_interface("ZORVIK-5");
    // query7 calls go to #2 through #5, so the fourth, #5's, returns 1168.
    fake->refuse["query7"] = {0, 0, 0, 1168};  // the fifth interface's query fails (#1 is not asked)
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, Notes{"WiFi tuning skipped: no WLAN interface is connected to a network"});
    EXPECT_EQ(fake->open_handles, 0);
    const Log log = fake->take_log();
    EXPECT_EQ(Log(log.begin() + 3, log.end()),
              (Log{"open", "enum", "query7 #2", "query7 #3", "query7 #4", "query7 #5", "close"}));
}

TEST_F(WifiTuningTest, EmptyInterfaceList) {
    // With no interfaces at all the error matches the case where none is connected.
    EXPECT_EQ(tune_wlan_interface(fake).error(), "no WLAN interface is connected to a network");
}

TEST_F(WifiTuningTest, LongerConnectionAnswerIsFine) {
    add_interface("x").current_connection = connection("ZORVIK-9", 1, std::nullopt, 700);
    auto wlan = tune_wlan_interface(fake);
    ASSERT_TRUE(wlan);
    EXPECT_EQ(wlan->ssid, "ZORVIK-9");
}

TEST_F(WifiTuningTest, NetworkNameCutTo32BytesAndDecodedLossily) {
    // The name is exactly 32 bytes while length 40 claims more; only 32 bytes become the name.
    const std::string long_name = "ZORVIK-" + std::string(25, 'A');  // 32 bytes
    add_interface("x").current_connection = connection(long_name, 1, 40);
    // This interface is connected too, so the first, on a ZORVIK- network, is chosen.
    add_interface("y").current_connection = connection("Caf\xC3", 1);  // cut UTF-8
    fake->refuse["set3"] = {5};
    auto wlan = tune_wlan_interface(fake);
    ASSERT_TRUE(wlan);
    EXPECT_EQ(wlan->ssid, long_name);
    EXPECT_EQ(wlan->note, "the WLAN adapter on " + long_name + " refused media streaming mode (error 5)");

    auto other = std::make_shared<FakeWifi>();
    // 0xC3 followed by '(' is not valid UTF-8; the tests expect the bad byte replaced by U+FFFD
    // and '(' kept.
    other->interfaces.push_back(FakeInterface{interface_guid(1), 1, connection("Caf\xC3\x28", 1)});
    other->refuse["set2"] = {6};
    WifiTuning tuning = tune_wifi(other);
    EXPECT_EQ(tuning.notes,
              Notes{"WiFi tuning incomplete: the WLAN adapter on Caf\uFFFD( refused background scanning (error 6)"});
}

TEST_F(WifiTuningTest, MediaStreamingRefusedBackgroundScanningAccepted) {
    add_interface("ZORVIK-77");
    fake->interfaces[0].background_scan = u32_bytes(1);
    // A refused media streaming set drops its saved value, but the record stays, with a note.
    fake->refuse["set3"] = {50};
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes,
              Notes{"WiFi tuning incomplete: the WLAN adapter on ZORVIK-77 refused media streaming mode (error 50)"});
    ASSERT_TRUE(tuning.wlan);
    EXPECT_FALSE(tuning.wlan->saved_media_streaming);
    EXPECT_EQ(tuning.wlan->saved_background_scan, 1u);
    fake->take_log();
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    EXPECT_EQ(fake->take_log(), Log{"set2 #1 1"});  // only background scanning is set back
}

TEST_F(WifiTuningTest, BothWlanSettingsRefused) {
    add_interface("ZORVIK-77");
    // Both sets refused: no record is kept and the handle is closed before tune_wifi returns.
    fake->refuse["set3"] = {5};
    fake->refuse["set2"] = {6};
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, Notes{"WiFi tuning skipped: the WLAN adapter on ZORVIK-77 refused both settings: media "
                                  "streaming mode (error 5), background scanning (error 6)"});
    EXPECT_FALSE(tuning.wlan);
    EXPECT_EQ(fake->open_handles, 0);
    EXPECT_EQ(fake->log.back(), "close");  // closed at once
    fake->take_log();
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    tuning = WifiTuning{};
    EXPECT_EQ(fake->take_log(), Log{});
}

TEST_F(WifiTuningTest, BothWlanRestoresRefused) {
    add_interface("ZORVIK-77");
    // Both sets succeed while tuning and are refused while restoring.
    fake->refuse["set3"] = {0, 5};
    fake->refuse["set2"] = {0, 6};
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, Notes{});
    fake->take_log();
    EXPECT_EQ(restore_wifi(tuning), Notes{"the WLAN adapter on ZORVIK-77 did not take back media streaming mode "
                                          "(error 5) and background scanning (error 6)"});
    EXPECT_EQ(fake->take_log(), (Log{"set3 #1 0", "set2 #1 1"}));
    // Not retried, neither by a second restore nor by the destructor.
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    tuning = WifiTuning{};
    EXPECT_EQ(fake->take_log(), Log{"close"});
}

TEST_F(WifiTuningTest, FailedQueriesPutBackTheDefaults) {
    add_interface("ZORVIK-1");
    // A refused opcode 3 query and a two-byte opcode 2 answer both fall back to 0 and 1 as saved
    // values, without a note, ignoring the stored 7.
    fake->interfaces[0].media_streaming = u32_bytes(7);
    fake->interfaces[0].background_scan = std::vector<std::uint8_t>{1, 0};  // too short
    fake->refuse["query3"] = {87};
    auto wlan = tune_wlan_interface(fake);
    ASSERT_TRUE(wlan);
    EXPECT_EQ(wlan->saved_media_streaming, 0u);
    EXPECT_EQ(wlan->saved_background_scan, 1u);
    EXPECT_FALSE(wlan->note);
}

TEST_F(WifiTuningTest, OldValuesAreSaved) {
    add_interface("ZORVIK-1");
    // Non-default old values are saved as read, not replaced by the defaults.
    fake->interfaces[0].media_streaming = u32_bytes(1);
    fake->interfaces[0].background_scan = u32_bytes(0);
    auto wlan = tune_wlan_interface(fake);
    ASSERT_TRUE(wlan);
    EXPECT_EQ(wlan->saved_media_streaming, 1u);
    EXPECT_EQ(wlan->saved_background_scan, 0u);
}

TEST_F(WifiTuningTest, WlanServiceNotOpened) {
    // Code 1062 is scripted; the second attempt succeeds with a null handle and must fail as well.
    fake->refuse["open"] = {1062};
    EXPECT_EQ(tune_wlan_interface(fake).error(), "the WLAN service could not be opened (error 1062)");
    fake->client = 0;  // success with a null handle
    EXPECT_EQ(tune_wlan_interface(fake).error(), "the WLAN service could not be opened (error 0)");
    // Neither attempt reached enumeration or close, since no handle was counted.
    EXPECT_EQ(fake->take_log(), (Log{"open", "open"}));
}

TEST_F(WifiTuningTest, InterfacesNotListed) {
    fake->refuse["enum"] = {1};
    EXPECT_EQ(tune_wlan_interface(fake).error(), "WLAN interfaces could not be listed (error 1)");
    // A failed listing still closes the handle it opened.
    EXPECT_EQ(fake->take_log(), (Log{"open", "enum", "close"}));
    fake->list_missing = true;
    EXPECT_EQ(tune_wlan_interface(fake).error(), "WLAN interfaces could not be listed (error 0)");
    EXPECT_EQ(fake->open_handles, 0);
}

// ---- both halves ---------------------------------------------------------------------------

TEST_F(WifiTuningTest, NotesOfBothHalvesPowerFirst) {
    fake->ac = 1;
    // The power apply and the WLAN background scanning set are both refused, so each half adds a
    // note, power first.
    fake->refuse["apply"] = {1168};
    add_interface("ZORVIK-1");
    fake->refuse["set2"] = {6};
    WifiTuning tuning = tune_wifi(fake);
    EXPECT_EQ(tuning.notes, (Notes{"wireless power policy: incomplete: re-applying the power scheme (error 1168)",
                                   "WiFi tuning incomplete: the WLAN adapter on ZORVIK-1 refused background "
                                   "scanning (error 6)"}));
}

TEST_F(WifiTuningTest, RestoreRunsWlanFirstThenPower) {
    fake->ac = 2;
    add_interface("ZORVIK-1");
    WifiTuning tuning = tune_wifi(fake);
    fake->take_log();
    // Each call's second use, the one during restore, fails.
    fake->refuse["set3"] = {0, 5};
    fake->refuse["write_ac"] = {0, 6};
    EXPECT_EQ(restore_wifi(tuning),
              (Notes{"the WLAN adapter on ZORVIK-1 did not take back media streaming mode (error 5)",
                     "the wireless adapter power setting was not put back on mains (error 6)"}));
    // WLAN settings go back before power; dc was 0 and never saved, and the refused mains write
    // means no apply.
    EXPECT_EQ(fake->take_log(), (Log{"set3 #1 0", "set2 #1 1", "write_ac 2"}));
    // Nothing is retried by a second restore.
    EXPECT_EQ(restore_wifi(tuning), Notes{});
    EXPECT_EQ(fake->take_log(), Log{});
}

TEST_F(WifiTuningTest, DestructorsPutBackAndClose) {
    fake->ac = 2;
    fake->dc = 3;
    add_interface("ZORVIK-1");
    {
        WifiTuning tuning = tune_wifi(fake);
        fake->take_log();
    }
    // On destruction the WLAN settings go back, the handle closes, then the power values are
    // written and applied.
    EXPECT_EQ(fake->take_log(),
              (Log{"set3 #1 0", "set2 #1 1", "close", "write_ac 2", "write_dc 3", "apply"}));
    EXPECT_EQ(fake->open_handles, 0);
}

TEST_F(WifiTuningTest, MovedRecordsRestoreOnce) {
    add_interface("ZORVIK-1");
    auto tuned = tune_wlan_interface(fake);
    ASSERT_TRUE(tuned);
    fake->take_log();
    // Moving leaves the source with client 0 and no saved values, so dropping it does nothing.
    WlanRestore first = std::move(*tuned);
    EXPECT_EQ(tuned->client(), 0u);
    EXPECT_FALSE(tuned->saved_media_streaming);
    EXPECT_FALSE(tuned->saved_background_scan);
    tuned = std::unexpected(std::string("dropped"));  // the moved-from record does nothing
    EXPECT_EQ(fake->take_log(), Log{});

    WlanRestore second(std::move(first));
    // third holds its own handle; open_handles is raised by hand because the fake's wlan_open was
    // not called.
    WlanRestore third(fake, CLIENT);  // an empty record holding a handle of its own
    ++fake->open_handles;
    // Assigning over third closes its own handle first and takes over second's state; the log
    // shows only that close.
    third = std::move(second);  // the empty one closes its handle first
    EXPECT_EQ(fake->take_log(), Log{"close"});
    EXPECT_EQ(third.ssid, "ZORVIK-1");
    EXPECT_EQ(third.saved_background_scan, 1u);
    EXPECT_EQ(restore_wlan_interface(third), std::nullopt);
    EXPECT_EQ(fake->take_log(), (Log{"set3 #1 0", "set2 #1 1"}));
}

TEST_F(WifiTuningTest, MovedTuningRestoresOnce) {
    fake->dc = 4;
    add_interface("ZORVIK-1");
    WifiTuning tuning = tune_wifi(fake);
    fake->take_log();
    WifiTuning moved = std::move(tuning);
    // Reassigning the moved-from tuning does nothing.
    tuning = WifiTuning{};
    EXPECT_EQ(fake->take_log(), Log{});
    moved = WifiTuning{};
    // Dropping the moved-to tuning restores WLAN, closes, then puts back only the battery value 4
    // and applies.
    EXPECT_EQ(fake->take_log(), (Log{"set3 #1 0", "set2 #1 1", "close", "write_dc 4", "apply"}));
}

TEST(DeviceNetwork, PrefixComparedCaseInsensitively) {
    using Names = std::vector<std::string>;
    // An empty list gives no match, and a single name is chosen whatever it is.
    EXPECT_EQ(find_device_network(Names{}), std::nullopt);
    EXPECT_EQ(find_device_network(Names{"Home"}), 0u);
    EXPECT_EQ(find_device_network(Names{"Home", "Work"}), std::nullopt);
    // Among several names, the first starting with ZORVIK- in any case wins, here index 1.
    EXPECT_EQ(find_device_network(Names{"Home", "ZoRvIk-1", "ZORVIK-2"}), 1u);
    // Without the hyphen there is no prefix match.
    EXPECT_EQ(find_device_network(Names{"ZORVIK", "ZORVIK_1"}), std::nullopt);
    // The prefix must start the name, and the prefix alone with nothing after it still counts.
    EXPECT_EQ(find_device_network(Names{"xZORVIK-1", "ZORVIK-"}), 1u);
    EXPECT_EQ(find_device_network(Names{"Home", "zorvik-"}), 1u);
}

// ---- the platform's own --------------------------------------------------------------------

#ifdef _WIN32
bool running_under_wine() {
    // Wine is detected by ntdll exporting wine_get_version.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

TEST(SystemWifiPlatform, TuningAndRestoreRun) {
#ifdef _WIN32
    // On a real PC this would change the power scheme and the adapter; only Wine is safe.
    if (!running_under_wine()) GTEST_SKIP() << "changes the PC's settings; runs under Wine only";
#endif
    // Runs on the platform's own implementation, without a fake.
    WifiTuning tuning = tune_wifi();
    for (const auto& note : tuning.notes) std::cout << "[ info ] note: " << note << "\n";
    const auto texts = restore_wifi(tuning);
    for (const auto& text : texts) std::cout << "[ info ] not put back: " << text << "\n";
#ifndef _WIN32
    // The stand-in: power already 0 everywhere, no WLAN service.
    EXPECT_EQ(tuning.notes, Notes{"WiFi tuning skipped: the WLAN service could not be opened (error 1062)"});
    ASSERT_TRUE(tuning.power);
    EXPECT_FALSE(tuning.power->saved_ac);
    EXPECT_FALSE(tuning.power->saved_dc);
    EXPECT_FALSE(tuning.wlan);
    EXPECT_EQ(texts, Notes{});
#endif
}

}  // namespace
}  // namespace zorvik
