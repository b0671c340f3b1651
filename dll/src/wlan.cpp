/*
 * Tunes Windows wireless settings for a session through WifiPlatform and puts them back: the power
 * half writes 0 to the wireless adapter's power-saving setting of the active scheme on mains and
 * battery, and the WLAN half turns media streaming mode on and background scanning off on the
 * interface joined to the device's network. Each half returns a record, PowerRestore or
 * WlanRestore, holding only the old values whose write succeeded. The restore functions exchange
 * each value out of its record before writing it back, so whether restore_wifi or a destructor
 * runs first, each value goes back once. Failures become texts, not exceptions.
 */
#include "wlan.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace zorvik {
namespace {

// Platform calls report 0 for success; any other code becomes the error.
std::expected<void, std::uint32_t> result_of(std::uint32_t code) {
    if (code != 0) return std::unexpected(code);
    return {};
}

// Little-endian 32-bit read; the caller must have made sure four bytes exist at `at`, which the
// callers here do by checking the buffer's size first. Example: 01 02 00 00 gives 0x201.
std::uint32_t le32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A connected interface and its network's name, kept together so that the chosen name leads back
// to its interface.
struct ConnectedNetwork {
    std::string name;
    Guid interface_guid;
};

// The network an interface is joined to, none unless the current-connection query gives a
// full WLAN_CONNECTION_ATTRIBUTES whose own state is connected.
std::optional<std::string> connected_network_name(WifiPlatform& platform, WlanClient client, const Guid& guid) {
    std::optional<std::vector<std::uint8_t>> data;
    if (platform.wlan_query(client, guid, WLAN_OPCODE_CURRENT_CONNECTION, data) != 0 || !data ||
        data->size() < CONNECTION_ATTRIBUTES_SIZE) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(*data);
    if (le32_at(bytes, CONNECTION_STATE_OFFSET) != WLAN_STATE_CONNECTED) return std::nullopt;
    // A length field above SSID_MAX_BYTES is read as SSID_MAX_BYTES.
    const std::size_t length = std::min<std::size_t>(le32_at(bytes, CONNECTION_SSID_LENGTH_OFFSET), SSID_MAX_BYTES);
    // SSIDs are raw bytes; invalid UTF-8 becomes replacement characters instead of failing.
    return utf8_lossy(bytes.subspan(CONNECTION_SSID_OFFSET, length));
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

PowerRestore::PowerRestore(std::shared_ptr<WifiPlatform> platform, const Guid& scheme_guid)
    : scheme(scheme_guid), platform_(std::move(platform)) {}

// Puts back whatever the record still holds; the failure text restore_power_policy returns is
// dropped.
PowerRestore::~PowerRestore() {
    try {
        restore_power_policy(*this);
    } catch (...) {
        // A destructor has nowhere to put the text, nor an exception.
    }
}

// Used by both moves; the source is left with no platform and no saved values, so its destructor
// writes nothing.
void PowerRestore::take(PowerRestore& other) noexcept {
    platform_ = std::move(other.platform_);
    scheme = other.scheme;
    // A moved optional stays engaged; the values must leave the source so that they are put
    // back once only.
    saved_ac = std::exchange(other.saved_ac, std::nullopt);
    saved_dc = std::exchange(other.saved_dc, std::nullopt);
    note = std::exchange(other.note, std::nullopt);
}

PowerRestore::PowerRestore(PowerRestore&& other) noexcept { take(other); }

// The target's own saved values go back before it takes the source's; otherwise they would be
// overwritten and never restored.
PowerRestore& PowerRestore::operator=(PowerRestore&& other) noexcept {
    if (this != &other) {
        try {
            restore_power_policy(*this);
        } catch (...) {
        }
        take(other);
    }
    return *this;
}

// The record owns `client` from here on, and release closes it.
WlanRestore::WlanRestore(std::shared_ptr<WifiPlatform> platform, WlanClient client)
    : platform_(std::move(platform)), client_(client) {}

WlanRestore::~WlanRestore() { release(); }

// Settings go back before the handle closes, since set_wlan_setting needs the open client;
// clearing client_ and platform_ afterwards makes a second release do nothing.
void WlanRestore::release() noexcept {
    try {
        restore_wlan_interface(*this);
    } catch (...) {
    }
    if (platform_ && client_ != 0) platform_->wlan_close(client_);
    client_ = 0;
    platform_.reset();
}

void WlanRestore::take(WlanRestore& other) noexcept {
    platform_ = std::move(other.platform_);
    // The source's handle becomes 0 so that only this record closes it.
    client_ = std::exchange(other.client_, 0);
    interface_guid = other.interface_guid;
    ssid = std::move(other.ssid);
    saved_media_streaming = std::exchange(other.saved_media_streaming, std::nullopt);
    saved_background_scan = std::exchange(other.saved_background_scan, std::nullopt);
    note = std::exchange(other.note, std::nullopt);
}

WlanRestore::WlanRestore(WlanRestore&& other) noexcept { take(other); }

WlanRestore& WlanRestore::operator=(WlanRestore&& other) noexcept {
    if (this != &other) {
        // Releasing first restores and closes the target's own handle, which would otherwise be
        // lost when client_ is overwritten.
        release();
        take(other);
    }
    return *this;
}

WifiTuning::~WifiTuning() {
    // The same order as restore_wifi: the interface first, then the power scheme.
    wlan.reset();
    power.reset();
}

// ---- single settings -----------------------------------------------------------------------

std::optional<std::uint32_t> query_wlan_setting(const WlanRestore& record, std::uint32_t opcode) {
    // A moved-from or released record has no platform and gives no value.
    if (!record.platform()) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> data;
    // Fewer than four bytes cannot hold the 32-bit value read below.
    if (record.platform()->wlan_query(record.client(), record.interface_guid, opcode, data) != 0 || !data ||
        data->size() < 4) {
        return std::nullopt;
    }
    return le32_at(*data, 0);
}

std::expected<void, std::uint32_t> set_wlan_setting(const WlanRestore& record, std::uint32_t opcode,
                                                    std::uint32_t value) {
    if (!record.platform()) return std::unexpected(0u);
    return result_of(record.platform()->wlan_set(record.client(), record.interface_guid, opcode, value));
}

std::expected<void, std::uint32_t> write_power_ac(WifiPlatform& platform, const Guid& scheme, std::uint32_t value) {
    return result_of(platform.write_ac_value(scheme, WIRELESS_ADAPTER_SUBGROUP, POWER_SAVING_MODE_SETTING, value));
}

std::expected<void, std::uint32_t> write_power_dc(WifiPlatform& platform, const Guid& scheme, std::uint32_t value) {
    return result_of(platform.write_dc_value(scheme, WIRELESS_ADAPTER_SUBGROUP, POWER_SAVING_MODE_SETTING, value));
}

std::expected<void, std::uint32_t> apply_power_scheme(WifiPlatform& platform, const Guid& scheme) {
    return result_of(platform.set_active_scheme(scheme));
}

// ---- the power half ------------------------------------------------------------------------

std::expected<PowerRestore, std::string> tune_power_policy(const std::shared_ptr<WifiPlatform>& platform) {
    std::optional<Guid> scheme;
    // Everything is read before anything is written, so a read failure leaves the system untouched
    // and yields no record.
    if (std::uint32_t code = platform->get_active_scheme(scheme); code != 0 || !scheme) {
        return std::unexpected(fmt::format("the active power scheme could not be read (error {})", code));
    }
    std::uint32_t ac = 0, dc = 0;
    if (std::uint32_t code = platform->read_ac_value(*scheme, WIRELESS_ADAPTER_SUBGROUP, POWER_SAVING_MODE_SETTING, ac);
        code != 0) {
        return std::unexpected(fmt::format("the wireless adapter power setting could not be read (error {})", code));
    }
    if (std::uint32_t code = platform->read_dc_value(*scheme, WIRELESS_ADAPTER_SUBGROUP, POWER_SAVING_MODE_SETTING, dc);
        code != 0) {
        return std::unexpected(fmt::format("the wireless adapter power setting could not be read (error {})", code));
    }

    PowerRestore record(platform, *scheme);
    // Both already 0: a record with nothing saved, whose restore writes nothing.
    if (ac == 0 && dc == 0) return record;

    std::vector<std::string> failures;
    // A value is saved only after its write succeeds, so restore touches only what was changed.
    // Example: ac 3 and dc 0 write only the mains value and save saved_ac = 3.
    if (ac != 0) {
        if (auto written = write_power_ac(*platform, *scheme, 0); !written) {
            failures.push_back(fmt::format("on mains (error {})", written.error()));
        } else {
            record.saved_ac = ac;
        }
    }
    if (dc != 0) {
        if (auto written = write_power_dc(*platform, *scheme, 0); !written) {
            failures.push_back(fmt::format("on battery (error {})", written.error()));
        } else {
            record.saved_dc = dc;
        }
    }
    // Neither write took: the error lists the failures, and the discarded record, holding nothing,
    // restores nothing.
    if (!record.saved_ac && !record.saved_dc) {
        return std::unexpected(
            fmt::format("the wireless adapter power setting could not be written {}", fmt::join(failures, ", ")));
    }
    // Written values take effect only when the scheme is applied again.
    if (auto applied = apply_power_scheme(*platform, *scheme); !applied) {
        // A failed re-apply keeps the record and its saved values, so they are still put back
        // later; it only adds to the note.
        failures.push_back(fmt::format("re-applying the power scheme (error {})", applied.error()));
    }
    if (!failures.empty()) record.note = fmt::format("incomplete: {}", fmt::join(failures, ", "));
    return record;
}

std::optional<std::string> restore_power_policy(PowerRestore& record) {
    WifiPlatform* platform = record.platform();
    // A released or moved-from record has nothing to put back and reports no failure.
    if (!platform) return std::nullopt;
    std::vector<std::string> failures;
    bool written = false;
    // Each value leaves the record before it is written, so it is put back at most once.
    if (std::optional<std::uint32_t> ac = std::exchange(record.saved_ac, std::nullopt)) {
        if (auto r = write_power_ac(*platform, record.scheme, *ac); !r) {
            failures.push_back(fmt::format("on mains (error {})", r.error()));
        } else {
            written = true;
        }
    }
    if (std::optional<std::uint32_t> dc = std::exchange(record.saved_dc, std::nullopt)) {
        if (auto r = write_power_dc(*platform, record.scheme, *dc); !r) {
            failures.push_back(fmt::format("on battery (error {})", r.error()));
        } else {
            written = true;
        }
    }
    // The scheme is re-applied only when some write went through. Example: saved_ac 3 whose write
    // fails with error 5 leaves written false, skips the re-apply, and returns the text ending in
    // on mains (error 5).
    if (written) {
        if (auto r = apply_power_scheme(*platform, record.scheme); !r) {
            failures.push_back(fmt::format("re-applying the power scheme (error {})", r.error()));
        }
    }
    if (failures.empty()) return std::nullopt;
    return fmt::format("the wireless adapter power setting was not put back {}", fmt::join(failures, ", "));
}

// ---- the WLAN half -------------------------------------------------------------------------

std::optional<std::size_t> find_device_network(std::span<const std::string> names) {
    constexpr std::string_view prefix = DEVICE_NETWORK_PREFIX;
    const std::string wanted = ascii_lower(prefix);
    // Compares the first prefix-length bytes of each name in ASCII lower case, so letter case does
    // not matter, and the first match wins; with no match a single connected network is taken
    // anyway, while two or more give none.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() >= prefix.size() && ascii_lower(std::string_view(names[i]).substr(0, prefix.size())) == wanted) {
            return i;
        }
    }
    if (names.size() == 1) return 0;
    return std::nullopt;
}

std::expected<WlanRestore, std::string> tune_wlan_interface(const std::shared_ptr<WifiPlatform>& platform) {
    WlanClient client = 0;
    // A handle of 0 counts as failure even when the code is 0, in which case the text shows error
    // 0.
    if (std::uint32_t code = platform->wlan_open(WLAN_CLIENT_VERSION, client); code != 0 || client == 0) {
        return std::unexpected(fmt::format("the WLAN service could not be opened (error {})", code));
    }
    // From here on the record owns the handle: every way out below closes it.
    WlanRestore record(platform, client);

    std::optional<std::vector<WlanInterface>> interfaces;
    if (std::uint32_t code = platform->wlan_enum_interfaces(client, interfaces); code != 0 || !interfaces) {
        return std::unexpected(fmt::format("WLAN interfaces could not be listed (error {})", code));
    }
    std::vector<ConnectedNetwork> connected;
    for (const WlanInterface& interface : *interfaces) {
        // Only interfaces the list reports as connected are asked, and connected_network_name
        // checks the state again in the query's own result.
        if (interface.state != WLAN_STATE_CONNECTED) continue;
        if (auto name = connected_network_name(*platform, client, interface.guid)) {
            connected.push_back({std::move(*name), interface.guid});
        }
    }

    std::vector<std::string> names;
    for (const ConnectedNetwork& network : connected) names.push_back(network.name);
    const std::optional<std::size_t> chosen = find_device_network(names);
    // No choice: either no interface gave a name, or several did and none starts with the prefix.
    if (!chosen) {
        if (connected.empty()) return std::unexpected(std::string("no WLAN interface is connected to a network"));
        return std::unexpected(fmt::format("{} WLAN interfaces are connected and none is on a {} network",
                                           connected.size(), DEVICE_NETWORK_PREFIX));
    }
    record.interface_guid = connected[*chosen].interface_guid;
    record.ssid = connected[*chosen].name;

    std::vector<std::string> failures;
    // The old value is read before the set; when it cannot be read, restore later writes 0 for
    // streaming and 1 for scanning instead.
    const std::optional<std::uint32_t> old_streaming = query_wlan_setting(record, WLAN_OPCODE_MEDIA_STREAMING_MODE);
    const auto streaming = set_wlan_setting(record, WLAN_OPCODE_MEDIA_STREAMING_MODE, 1);
    if (!streaming) {
        failures.push_back(fmt::format("media streaming mode (error {})", streaming.error()));
    } else {
        // Saved only when the set succeeded, so a refused setting is never written back.
        record.saved_media_streaming = old_streaming.value_or(0);
    }
    const std::optional<std::uint32_t> old_scan = query_wlan_setting(record, WLAN_OPCODE_BACKGROUND_SCAN_ENABLED);
    const auto scan = set_wlan_setting(record, WLAN_OPCODE_BACKGROUND_SCAN_ENABLED, 0);
    if (!scan) {
        failures.push_back(fmt::format("background scanning (error {})", scan.error()));
        // Both refused: the error is returned, and the record, holding nothing saved, only closes
        // the handle as it is destroyed.
        if (!streaming) {
            return std::unexpected(fmt::format("the WLAN adapter on {} refused both settings: {}", record.ssid,
                                               fmt::join(failures, ", ")));
        }
    } else {
        record.saved_background_scan = old_scan.value_or(1);
    }
    // A single refusal keeps the record and is reported in its note.
    if (failures.size() == 1) record.note = fmt::format("the WLAN adapter on {} refused {}", record.ssid, failures[0]);
    return record;
}

std::optional<std::string> restore_wlan_interface(WlanRestore& record) {
    if (!record.platform()) return std::nullopt;
    std::vector<std::string> failures;
    // Exchanged out before the write, so the value is put back at most once even when the write
    // fails.
    if (std::optional<std::uint32_t> value = std::exchange(record.saved_media_streaming, std::nullopt)) {
        if (auto r = set_wlan_setting(record, WLAN_OPCODE_MEDIA_STREAMING_MODE, *value); !r) {
            failures.push_back(fmt::format("media streaming mode (error {})", r.error()));
        }
    }
    if (std::optional<std::uint32_t> value = std::exchange(record.saved_background_scan, std::nullopt)) {
        if (auto r = set_wlan_setting(record, WLAN_OPCODE_BACKGROUND_SCAN_ENABLED, *value); !r) {
            failures.push_back(fmt::format("background scanning (error {})", r.error()));
        }
    }
    if (failures.empty()) return std::nullopt;
    return fmt::format("the WLAN adapter on {} did not take back {}", record.ssid, fmt::join(failures, " and "));
}

// ---- both halves ---------------------------------------------------------------------------

WifiTuning tune_wifi(const std::shared_ptr<WifiPlatform>& platform) {
    // The halves are independent: one failing adds a note and leaves the other to run.
    WifiTuning tuning;
    if (auto power = tune_power_policy(platform); !power) {
        tuning.notes.push_back(fmt::format("wireless power policy not set: {}", power.error()));
    } else {
        if (power->note) tuning.notes.push_back(fmt::format("wireless power policy: {}", *power->note));
        // Moving empties the source's platform and values, so the temporary's destructor restores
        // nothing; the moved record restores when tuning does.
        tuning.power = std::move(*power);
    }
    if (auto wlan = tune_wlan_interface(platform); !wlan) {
        tuning.notes.push_back(fmt::format("WiFi tuning skipped: {}", wlan.error()));
    } else {
        if (wlan->note) tuning.notes.push_back(fmt::format("WiFi tuning incomplete: {}", *wlan->note));
        tuning.wlan = std::move(*wlan);
    }
    return tuning;
}

WifiTuning tune_wifi() { return tune_wifi(system_wifi_platform()); }

std::vector<std::string> restore_wifi(WifiTuning& tuning) {
    std::vector<std::string> texts;
    // WLAN before power, the order of ~WifiTuning. The records stay in tuning with their values
    // emptied, so destroying it afterwards only closes the WLAN handle.
    if (tuning.wlan) {
        if (auto text = restore_wlan_interface(*tuning.wlan)) texts.push_back(std::move(*text));
    }
    if (tuning.power) {
        if (auto text = restore_power_policy(*tuning.power)) texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace zorvik
