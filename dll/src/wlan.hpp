#pragma once

// WiFi adapter tuning while a device is open over TCP: the wireless adapter's power saving
// mode of the active power scheme goes to maximum performance (0) on mains and on battery,
// and the interface joined to the device's access point gets media streaming mode on and
// background scanning off. Everything changed is put back at close; nothing here ever fails
// an open or a close, every problem becomes a note.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvik {

// A GUID with the layout of the Windows one.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool operator==(const Guid&) const = default;
};

// Wireless adapter settings / power saving mode (value 0: maximum performance).
inline constexpr Guid WIRELESS_ADAPTER_SUBGROUP = {0x19cbb8fa, 0x5279, 0x450e, {0x9f, 0xac, 0x8a, 0x3d, 0x5f, 0xed, 0xd0, 0xc1}};
inline constexpr Guid POWER_SAVING_MODE_SETTING = {0x12bbebe6, 0x58d6, 0x4636, {0x95, 0xbb, 0x32, 0x17, 0xef, 0x86, 0x7c, 0x1a}};

inline constexpr std::uint32_t WLAN_CLIENT_VERSION = 2;
inline constexpr std::uint32_t WLAN_OPCODE_BACKGROUND_SCAN_ENABLED = 2;
inline constexpr std::uint32_t WLAN_OPCODE_MEDIA_STREAMING_MODE = 3;
inline constexpr std::uint32_t WLAN_OPCODE_CURRENT_CONNECTION = 7;
inline constexpr std::uint32_t WLAN_STATE_CONNECTED = 1;

// WLAN_CONNECTION_ATTRIBUTES as wlanapi.h defines it: isState u32 at 0, the connection mode
// u32 at 4, the profile name WCHAR[256] at 8, then wlanAssociationAttributes at 520, which
// opens with its DOT11_SSID (uSSIDLength u32 at 520, ucSSID[32] at 524), and the security
// attributes; 604 bytes in all (no pointers: the same in both builds).
inline constexpr std::size_t CONNECTION_ATTRIBUTES_SIZE = 604;
inline constexpr std::size_t CONNECTION_STATE_OFFSET = 0;
inline constexpr std::size_t CONNECTION_SSID_LENGTH_OFFSET = 520;
inline constexpr std::size_t CONNECTION_SSID_OFFSET = 524;
inline constexpr std::size_t SSID_MAX_BYTES = 32;

// The device's access point is named "ZORVIK-..." (compared ASCII case-insensitively).
inline constexpr char DEVICE_NETWORK_PREFIX[] = "ZORVIK-";

// A WLAN client handle, held as an integer so that no Windows type leaks out; 0 is none.
using WlanClient = std::uintptr_t;

struct WlanInterface {
    Guid guid;
    std::uint32_t state = 0;  // 1: connected
};

// The power management and WLAN calls the tuning needs. Each returns 0 on success and the
// platform's error code otherwise; out values are written only on success. Whatever the
// platform hands out (the scheme block, lists, query data) is copied and freed inside the
// call, so an out value left empty on success means the platform gave nothing. Every call
// must be safe from any thread.
class WifiPlatform {
public:
    virtual ~WifiPlatform() = default;

    // PowerGetActiveScheme (no root key); the block is freed with LocalFree.
    virtual std::uint32_t get_active_scheme(std::optional<Guid>& scheme) = 0;
    // PowerReadACValueIndex / PowerReadDCValueIndex (no root key).
    virtual std::uint32_t read_ac_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                        std::uint32_t& value) = 0;
    virtual std::uint32_t read_dc_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                        std::uint32_t& value) = 0;
    // PowerWriteACValueIndex / PowerWriteDCValueIndex (no root key).
    virtual std::uint32_t write_ac_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                         std::uint32_t value) = 0;
    virtual std::uint32_t write_dc_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                         std::uint32_t value) = 0;
    // PowerSetActiveScheme (no root key).
    virtual std::uint32_t set_active_scheme(const Guid& scheme) = 0;

    // WlanOpenHandle; `client` may stay 0 on success (the caller counts that as error 0).
    virtual std::uint32_t wlan_open(std::uint32_t client_version, WlanClient& client) = 0;
    // WlanEnumInterfaces; the list freed with WlanFreeMemory.
    virtual std::uint32_t wlan_enum_interfaces(WlanClient client, std::optional<std::vector<WlanInterface>>& list) = 0;
    // WlanQueryInterface; the data (copied, then freed with WlanFreeMemory).
    virtual std::uint32_t wlan_query(WlanClient client, const Guid& interface_guid, std::uint32_t opcode,
                                     std::optional<std::vector<std::uint8_t>>& data) = 0;
    // WlanSetInterface with a 4-byte value.
    virtual std::uint32_t wlan_set(WlanClient client, const Guid& interface_guid, std::uint32_t opcode,
                                   std::uint32_t value) = 0;
    // WlanCloseHandle; its result is of no use.
    virtual void wlan_close(WlanClient client) = 0;
};

// The platform's own: on Windows wlanapi.dll and powrprof.dll, loaded the first time this is
// called (wlan_win32.cpp); on Linux a stand-in with both power values already 0 and no WLAN
// service (every WLAN call fails with 1062, ERROR_SERVICE_NOT_ACTIVE; wlan_posix.cpp).
std::shared_ptr<WifiPlatform> system_wifi_platform();

// What the power half changed. Restores itself when destroyed (text discarded). Movable, not
// copyable; a moved-from record holds nothing.
class PowerRestore {
public:
    PowerRestore(std::shared_ptr<WifiPlatform> platform, const Guid& scheme);
    ~PowerRestore();
    PowerRestore(PowerRestore&& other) noexcept;
    PowerRestore& operator=(PowerRestore&& other) noexcept;
    PowerRestore(const PowerRestore&) = delete;
    PowerRestore& operator=(const PowerRestore&) = delete;

    WifiPlatform* platform() const { return platform_.get(); }

    Guid scheme;                           // active at tuning time
    std::optional<std::uint32_t> saved_ac;  // old on-mains value, if writing 0 succeeded
    std::optional<std::uint32_t> saved_dc;  // old on-battery value, if writing 0 succeeded
    std::optional<std::string> note;        // "incomplete: ..."

private:
    void take(PowerRestore& other) noexcept;

    std::shared_ptr<WifiPlatform> platform_;
};

// What the WLAN half changed, with the client handle it was changed through. Restores itself
// and then closes the handle when destroyed. Movable, not copyable.
class WlanRestore {
public:
    WlanRestore(std::shared_ptr<WifiPlatform> platform, WlanClient client);
    ~WlanRestore();
    WlanRestore(WlanRestore&& other) noexcept;
    WlanRestore& operator=(WlanRestore&& other) noexcept;
    WlanRestore(const WlanRestore&) = delete;
    WlanRestore& operator=(const WlanRestore&) = delete;

    WifiPlatform* platform() const { return platform_.get(); }
    WlanClient client() const { return client_; }

    Guid interface_guid;
    std::string ssid;  // at most 32 bytes as read, decoded lossily
    std::optional<std::uint32_t> saved_media_streaming;
    std::optional<std::uint32_t> saved_background_scan;
    std::optional<std::string> note;  // "the WLAN adapter on ... refused ..."

private:
    void release() noexcept;  // restore, then close
    void take(WlanRestore& other) noexcept;

    std::shared_ptr<WifiPlatform> platform_;
    WlanClient client_ = 0;
};

// The result of tune_wifi, kept from open to close. Destroying it puts back what is still
// saved, the WLAN half first, then the power half.
struct WifiTuning {
    std::vector<std::string> notes;  // power half's first, then the WLAN half's
    std::optional<WlanRestore> wlan;
    std::optional<PowerRestore> power;

    WifiTuning() = default;
    ~WifiTuning();
    WifiTuning(WifiTuning&&) noexcept = default;
    WifiTuning& operator=(WifiTuning&&) noexcept = default;
    WifiTuning(const WifiTuning&) = delete;
    WifiTuning& operator=(const WifiTuning&) = delete;
};

// Both halves, power first; never fails.
WifiTuning tune_wifi();
WifiTuning tune_wifi(const std::shared_ptr<WifiPlatform>& platform);
// Puts back what the tuning saved, WLAN first; the texts of what was not put back.
std::vector<std::string> restore_wifi(WifiTuning& tuning);

std::expected<PowerRestore, std::string> tune_power_policy(const std::shared_ptr<WifiPlatform>& platform);
std::optional<std::string> restore_power_policy(PowerRestore& record);
std::expected<WlanRestore, std::string> tune_wlan_interface(const std::shared_ptr<WifiPlatform>& platform);
std::optional<std::string> restore_wlan_interface(WlanRestore& record);

// The entry whose name starts with "ZORVIK-" (ASCII case-insensitively), else the only one.
std::optional<std::size_t> find_device_network(std::span<const std::string> names);

std::optional<std::uint32_t> query_wlan_setting(const WlanRestore& record, std::uint32_t opcode);
std::expected<void, std::uint32_t> set_wlan_setting(const WlanRestore& record, std::uint32_t opcode,
                                                    std::uint32_t value);
std::expected<void, std::uint32_t> write_power_ac(WifiPlatform& platform, const Guid& scheme, std::uint32_t value);
std::expected<void, std::uint32_t> write_power_dc(WifiPlatform& platform, const Guid& scheme, std::uint32_t value);
std::expected<void, std::uint32_t> apply_power_scheme(WifiPlatform& platform, const Guid& scheme);

}  // namespace zorvik
