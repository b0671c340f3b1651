// The state's initial values, its derived values and the activity log.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config_harness.hpp"

namespace zorvik::config::test {
namespace {

// The constructor runs the scanner once and keeps its list. With two USB ports, index 0 names the
// first port, not the WiFi entry.
TEST(ConfigState, InitialValues) {
    int scans = 0;
    const std::vector<UsbCandidate> ports{{"COM5", "ZV1", true}, {"COM9", std::nullopt, false}};
    AppState state([&] {
        ++scans;
        return ports;
    });
    EXPECT_EQ(scans, 1);  // one scan at start-up
    EXPECT_EQ(state.usb_devices, ports);
    EXPECT_FALSE(state.logo);
    EXPECT_EQ(state.wifi_target, "wifi");
    EXPECT_EQ(state.link_name, "");
    EXPECT_EQ(state.name_entry, "");
    EXPECT_EQ(state.passkey_entry, "");
    EXPECT_TRUE(state.activity.empty());
    EXPECT_FALSE(state.link);
    EXPECT_FALSE(state.identity);
    EXPECT_FALSE(state.credentials);
    EXPECT_FALSE(state.passkey);
    EXPECT_EQ(state.selected_device, 0u);
    EXPECT_FALSE(state.link_is_wifi);
    EXPECT_TRUE(state.wifi_mode);
    EXPECT_FALSE(state.show_passphrase);
    EXPECT_FALSE(state.show_passkey);
    EXPECT_EQ(state.pending_confirm, ConfirmKind::None);
    // ConfirmKind::None is 3, just past the kinds 0 to 2 that OpenConfirm stores.
    EXPECT_EQ(static_cast<int>(ConfirmKind::None), 3);
    EXPECT_FALSE(state.wifi_entry_selected());
}

// With no USB ports, index 0 is the WiFi entry itself.
TEST(ConfigState, WithoutUsbPortsTheWifiEntryIsSelected) {
    AppState state = offline_state();
    EXPECT_TRUE(state.usb_devices.empty());
    EXPECT_EQ(state.selected_device, 0u);
    EXPECT_TRUE(state.wifi_entry_selected());
}

// connected() follows the link, while usb_connected() also needs link_is_wifi to be false.
TEST(ConfigState, DerivedValues) {
    AppState state = offline_state();
    FakeUnit unit;
    EXPECT_FALSE(state.connected());
    EXPECT_FALSE(state.usb_connected());
    EXPECT_FALSE(state.fw_passkey_ok());

    unit.attach(state, false);
    EXPECT_TRUE(state.connected());
    EXPECT_TRUE(state.usb_connected());
    state.link_is_wifi = true;
    EXPECT_TRUE(state.connected());
    EXPECT_FALSE(state.usb_connected());

    // fw_passkey_ok compares esp_fw with 0x010004: 0x010003 fails, while 0x010004 and 0x020000
    // pass; without an identity it is false.
    state.identity = Identity{};
    state.identity->esp_fw = 0x010003;
    EXPECT_FALSE(state.fw_passkey_ok());
    state.identity->esp_fw = 0x010004;
    EXPECT_TRUE(state.fw_passkey_ok());
    state.identity->esp_fw = 0x020000;
    EXPECT_TRUE(state.fw_passkey_ok());
    // Judged on the identity alone, link or not.
    state.link.reset();
    EXPECT_TRUE(state.fw_passkey_ok());
}

TEST(ConfigState, LogKeepsTheNewestSixtyLines) {
    AppState state = offline_state();
    for (int i = 1; i <= 60; ++i) log_owned(state, fmt::format("line {}", i));
    ASSERT_EQ(state.activity.size(), 60u);
    EXPECT_EQ(state.activity.front(), "line 1");

    log_line(state, "line 61");
    ASSERT_EQ(state.activity.size(), 60u);
    EXPECT_EQ(state.activity.front(), "line 2");
    EXPECT_EQ(state.activity.back(), "line 61");

    const std::string owned = "line 62";
    log_line(state, owned);
    EXPECT_EQ(state.activity.front(), "line 3");
    EXPECT_EQ(state.activity.back(), "line 62");
}

}  // namespace
}  // namespace zorvik::config::test
