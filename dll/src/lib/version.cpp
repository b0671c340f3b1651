// PassThruReadVersion, PassThruSetProgrammingVoltage and ZorvikDeviceTarget.
#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "bodies.hpp"
#include "last_error.hpp"
#include "route.hpp"

namespace zorvik {
namespace {

constexpr std::string_view DLL_VERSION = ZORVIK_VERSION;  // the project version (CMakeLists.txt)
constexpr std::string_view API_VERSION = "04.04";
constexpr std::uint32_t GET_VERSION_TIMEOUT_MS = 1500;
constexpr std::size_t VERSION_TEXT_MAX = 79;  // J2534 version buffers hold 80 bytes

void copy_text(char* out, std::string_view text, std::size_t max) {
    const std::size_t n = std::min(text.size(), max);
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

Status read_version(std::uint32_t device_id, char* firmware, char* dll, char* api) {
    if (firmware == nullptr || dll == nullptr || api == nullptr) {
        set_last_error("a version buffer is null");
        return ERR_NULL_PARAMETER;
    }
    // The library's own versions do not depend on the device, so they are there whatever follows.
    copy_text(dll, DLL_VERSION, DLL_VERSION.size());
    copy_text(api, API_VERSION, API_VERSION.size());

    auto entry = lookup_device(device_id);
    if (!entry) return entry.error();
    std::expected<std::vector<std::uint8_t>, RequestError> reply;
    {
        std::lock_guard lock(entry->device->mutex);
        reply = entry->device->device.call(0, CMD_GET_VERSION, {}, GET_VERSION_TIMEOUT_MS);
    }
    if (!reply) return status_of(reply.error());
    const std::vector<std::uint8_t>& r = *reply;
    if (r.size() < 12) {
        set_last_error("short GET_VERSION response");
        return ERR_FAILED;
    }
    // Each firmware version is a u32 LE packed major << 16 | minor << 8 | patch.
    const std::string text = fmt::format("ESP {}.{}.{} / STM {}.{}.{}", r[6], r[5], r[4], r[10], r[9], r[8]);
    copy_text(firmware, text, VERSION_TEXT_MAX);
    return STATUS_NOERROR;
}

Status set_programming_voltage(std::uint32_t, std::uint32_t, std::uint32_t) {
    set_last_error("this device has no programming voltage generator");
    return ERR_NOT_SUPPORTED;
}

Status device_target(std::uint32_t device_id, char* target, std::uint32_t target_size) {
    if (target == nullptr || target_size == 0) {
        set_last_error("pTarget is null or empty");
        return ERR_NULL_PARAMETER;
    }
    auto entry = lookup_device(device_id);
    if (!entry) return entry.error();
    std::string text;
    {
        std::lock_guard lock(entry->device->mutex);
        text = entry->device->device.target;
    }
    copy_text(target, text, target_size - 1);
    return STATUS_NOERROR;
}

}  // namespace zorvik
