// Linux has neither the Windows power API nor the WLAN service. The stand-in behaves like a PC
// whose wireless power setting is already at maximum performance on mains and on battery and
// that has no WLAN service, so a tuning leaves the single note "WiFi tuning skipped: the WLAN
// service could not be opened (error 1062)".

#include "forever.hpp"
#include "wlan.hpp"

namespace zorvik {
namespace {

constexpr std::uint32_t ERROR_NOT_SUPPORTED_CODE = 50;
constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE_CODE = 1062;

// The Balanced scheme, as an active scheme to report.
constexpr Guid BALANCED_SCHEME = {0x381b4222, 0xf694, 0x41f0, {0x96, 0x85, 0xff, 0x5b, 0xb2, 0x60, 0xdf, 0x2e}};

class StandInWifiPlatform final : public WifiPlatform {
public:
    std::uint32_t get_active_scheme(std::optional<Guid>& scheme) override {
        scheme = BALANCED_SCHEME;
        return 0;
    }
    std::uint32_t read_ac_value(const Guid&, const Guid&, const Guid&, std::uint32_t& value) override {
        value = 0;
        return 0;
    }
    std::uint32_t read_dc_value(const Guid&, const Guid&, const Guid&, std::uint32_t& value) override {
        value = 0;
        return 0;
    }
    // Never reached (both values are 0), but refused should anything try.
    std::uint32_t write_ac_value(const Guid&, const Guid&, const Guid&, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED_CODE;
    }
    std::uint32_t write_dc_value(const Guid&, const Guid&, const Guid&, std::uint32_t) override {
        return ERROR_NOT_SUPPORTED_CODE;
    }
    std::uint32_t set_active_scheme(const Guid&) override { return ERROR_NOT_SUPPORTED_CODE; }

    std::uint32_t wlan_open(std::uint32_t, WlanClient&) override { return ERROR_SERVICE_NOT_ACTIVE_CODE; }
    std::uint32_t wlan_enum_interfaces(WlanClient, std::optional<std::vector<WlanInterface>>&) override {
        return ERROR_SERVICE_NOT_ACTIVE_CODE;
    }
    std::uint32_t wlan_query(WlanClient, const Guid&, std::uint32_t, std::optional<std::vector<std::uint8_t>>&) override {
        return ERROR_SERVICE_NOT_ACTIVE_CODE;
    }
    std::uint32_t wlan_set(WlanClient, const Guid&, std::uint32_t, std::uint32_t) override {
        return ERROR_SERVICE_NOT_ACTIVE_CODE;
    }
    void wlan_close(WlanClient) override {}
};

}  // namespace

std::shared_ptr<WifiPlatform> system_wifi_platform() {
    constinit static Forever<StandInWifiPlatform> PLATFORM;
    // Shares no ownership: the platform outlives every caller.
    return std::shared_ptr<WifiPlatform>(std::shared_ptr<void>(), &PLATFORM.get([] { return StandInWifiPlatform(); }));
}

}  // namespace zorvik
