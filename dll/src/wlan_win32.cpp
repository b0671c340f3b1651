// The WLAN and power APIs of Windows for the WiFi tuning. wlanapi.dll is missing on editions
// without the WLAN service, and a DLL that imported it would not load there at all, so both
// DLLs are loaded at run time, the first time a tuning runs, and kept for the process's life.
// A DLL or function that cannot be had makes every call of its half fail with the
// GetLastError of LoadLibraryExW / GetProcAddress (126 ERROR_MOD_NOT_FOUND, 127
// ERROR_PROC_NOT_FOUND; 1062 ERROR_SERVICE_NOT_ACTIVE should that be 0), so the tuning
// reports e.g. "the WLAN service could not be opened (error 126)".

#include <windows.h>

#include <powrprof.h>
#include <wlanapi.h>

#include <cstddef>
#include <cstring>

#include "forever.hpp"
#include "system_dll_win32.hpp"
#include "wlan.hpp"

namespace zorvik {

// The byte offsets the portable code reads the current-connection answer at.
static_assert(sizeof(WLAN_CONNECTION_ATTRIBUTES) == CONNECTION_ATTRIBUTES_SIZE);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, isState) == CONNECTION_STATE_OFFSET);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) +
                  offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) + offsetof(DOT11_SSID, uSSIDLength) ==
              CONNECTION_SSID_LENGTH_OFFSET);
static_assert(offsetof(WLAN_CONNECTION_ATTRIBUTES, wlanAssociationAttributes) +
                  offsetof(WLAN_ASSOCIATION_ATTRIBUTES, dot11Ssid) + offsetof(DOT11_SSID, ucSSID) ==
              CONNECTION_SSID_OFFSET);
static_assert(sizeof(DOT11_SSID::ucSSID) == SSID_MAX_BYTES);
static_assert(sizeof(GUID) == sizeof(Guid));
static_assert(wlan_intf_opcode_current_connection == WLAN_OPCODE_CURRENT_CONNECTION);
static_assert(wlan_intf_opcode_media_streaming_mode == WLAN_OPCODE_MEDIA_STREAMING_MODE);
static_assert(wlan_intf_opcode_background_scan_enabled == WLAN_OPCODE_BACKGROUND_SCAN_ENABLED);
static_assert(wlan_interface_state_connected == WLAN_STATE_CONNECTED);

namespace {

constexpr DWORD ERROR_SERVICE_NOT_ACTIVE_CODE = 1062;

GUID to_win(const Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), sizeof out.Data4);
    return out;
}

Guid from_win(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, out.data4.size());
    return out;
}

HANDLE to_handle(WlanClient client) { return reinterpret_cast<HANDLE>(client); }

// The functions of one DLL, all or none: `error` is 0 when every one was found.
class LoadedDll {
public:
    // From the system folder only: neither is a KnownDLL, and the application's folder would
    // otherwise be searched first.
    explicit LoadedDll(const wchar_t* name) : module_(load_system_dll(name)) {
        if (!module_) error_ = load_error();
    }

    // The function `name` as type T, or null (and `error` set) when the DLL or it is missing.
    template <typename T>
    T get(const char* name) {
        if (!module_) return nullptr;
        FARPROC proc = GetProcAddress(module_, name);
        if (!proc) {
            if (error_ == 0) error_ = load_error();
            return nullptr;
        }
        // Through void(*)() so that the compiler accepts the change of function type.
        return reinterpret_cast<T>(reinterpret_cast<void (*)()>(proc));
    }

    DWORD error() const { return error_; }

private:
    static DWORD load_error() {
        const DWORD code = GetLastError();
        return code != 0 ? code : ERROR_SERVICE_NOT_ACTIVE_CODE;
    }

    HMODULE module_;
    DWORD error_ = 0;
};

class Win32WifiPlatform final : public WifiPlatform {
public:
    Win32WifiPlatform() {
        LoadedDll power(L"powrprof.dll");
        get_active_ = power.get<decltype(&PowerGetActiveScheme)>("PowerGetActiveScheme");
        read_ac_ = power.get<decltype(&PowerReadACValueIndex)>("PowerReadACValueIndex");
        read_dc_ = power.get<decltype(&PowerReadDCValueIndex)>("PowerReadDCValueIndex");
        write_ac_ = power.get<decltype(&PowerWriteACValueIndex)>("PowerWriteACValueIndex");
        write_dc_ = power.get<decltype(&PowerWriteDCValueIndex)>("PowerWriteDCValueIndex");
        set_active_ = power.get<decltype(&PowerSetActiveScheme)>("PowerSetActiveScheme");
        power_error_ = power.error();

        LoadedDll wlan(L"wlanapi.dll");
        open_ = wlan.get<decltype(&WlanOpenHandle)>("WlanOpenHandle");
        close_ = wlan.get<decltype(&WlanCloseHandle)>("WlanCloseHandle");
        enum_ = wlan.get<decltype(&WlanEnumInterfaces)>("WlanEnumInterfaces");
        query_ = wlan.get<decltype(&WlanQueryInterface)>("WlanQueryInterface");
        set_ = wlan.get<decltype(&WlanSetInterface)>("WlanSetInterface");
        free_ = wlan.get<decltype(&WlanFreeMemory)>("WlanFreeMemory");
        wlan_error_ = wlan.error();
    }

    std::uint32_t get_active_scheme(std::optional<Guid>& scheme) override {
        if (power_error_ != 0) return power_error_;
        GUID* block = nullptr;
        const DWORD code = get_active_(nullptr, &block);
        if (code == ERROR_SUCCESS && block) scheme = from_win(*block);
        if (block) LocalFree(block);
        return code;
    }

    std::uint32_t read_ac_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                std::uint32_t& value) override {
        return read(read_ac_, scheme, subgroup, setting, value);
    }
    std::uint32_t read_dc_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                std::uint32_t& value) override {
        return read(read_dc_, scheme, subgroup, setting, value);
    }
    std::uint32_t write_ac_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                 std::uint32_t value) override {
        return write(write_ac_, scheme, subgroup, setting, value);
    }
    std::uint32_t write_dc_value(const Guid& scheme, const Guid& subgroup, const Guid& setting,
                                 std::uint32_t value) override {
        return write(write_dc_, scheme, subgroup, setting, value);
    }
    std::uint32_t set_active_scheme(const Guid& scheme) override {
        if (power_error_ != 0) return power_error_;
        const GUID s = to_win(scheme);
        return set_active_(nullptr, &s);
    }

    std::uint32_t wlan_open(std::uint32_t client_version, WlanClient& client) override {
        if (wlan_error_ != 0) return wlan_error_;
        DWORD negotiated = 0;
        HANDLE handle = nullptr;
        const DWORD code = open_(client_version, nullptr, &negotiated, &handle);
        if (code == ERROR_SUCCESS) client = reinterpret_cast<WlanClient>(handle);
        return code;
    }

    std::uint32_t wlan_enum_interfaces(WlanClient client, std::optional<std::vector<WlanInterface>>& list) override {
        if (wlan_error_ != 0) return wlan_error_;
        WLAN_INTERFACE_INFO_LIST* raw = nullptr;
        const DWORD code = enum_(to_handle(client), nullptr, &raw);
        if (code == ERROR_SUCCESS && raw) {
            std::vector<WlanInterface> out;
            const WLAN_INTERFACE_INFO* items = raw->InterfaceInfo;  // dwNumberOfItems of them
            for (DWORD i = 0; i < raw->dwNumberOfItems; ++i) {
                out.push_back({from_win(items[i].InterfaceGuid), static_cast<std::uint32_t>(items[i].isState)});
            }
            list = std::move(out);
        }
        if (raw) free_(raw);
        return code;
    }

    std::uint32_t wlan_query(WlanClient client, const Guid& interface_guid, std::uint32_t opcode,
                             std::optional<std::vector<std::uint8_t>>& data) override {
        if (wlan_error_ != 0) return wlan_error_;
        const GUID guid = to_win(interface_guid);
        DWORD size = 0;
        void* raw = nullptr;
        const DWORD code =
            query_(to_handle(client), &guid, static_cast<WLAN_INTF_OPCODE>(opcode), nullptr, &size, &raw, nullptr);
        if (code == ERROR_SUCCESS && raw) {
            const auto* bytes = static_cast<const std::uint8_t*>(raw);
            data = std::vector<std::uint8_t>(bytes, bytes + size);
        }
        if (raw) free_(raw);
        return code;
    }

    std::uint32_t wlan_set(WlanClient client, const Guid& interface_guid, std::uint32_t opcode,
                           std::uint32_t value) override {
        if (wlan_error_ != 0) return wlan_error_;
        const GUID guid = to_win(interface_guid);
        DWORD v = value;
        return set_(to_handle(client), &guid, static_cast<WLAN_INTF_OPCODE>(opcode), sizeof v, &v, nullptr);
    }

    void wlan_close(WlanClient client) override {
        if (wlan_error_ == 0) close_(to_handle(client), nullptr);
    }

private:
    template <typename F>
    std::uint32_t read(F f, const Guid& scheme, const Guid& subgroup, const Guid& setting, std::uint32_t& value) {
        if (power_error_ != 0) return power_error_;
        const GUID s = to_win(scheme), g = to_win(subgroup), p = to_win(setting);
        DWORD v = 0;
        const DWORD code = f(nullptr, &s, &g, &p, &v);
        if (code == ERROR_SUCCESS) value = v;
        return code;
    }

    template <typename F>
    std::uint32_t write(F f, const Guid& scheme, const Guid& subgroup, const Guid& setting, std::uint32_t value) {
        if (power_error_ != 0) return power_error_;
        const GUID s = to_win(scheme), g = to_win(subgroup), p = to_win(setting);
        return f(nullptr, &s, &g, &p, value);
    }

    decltype(&PowerGetActiveScheme) get_active_ = nullptr;
    decltype(&PowerReadACValueIndex) read_ac_ = nullptr;
    decltype(&PowerReadDCValueIndex) read_dc_ = nullptr;
    decltype(&PowerWriteACValueIndex) write_ac_ = nullptr;
    decltype(&PowerWriteDCValueIndex) write_dc_ = nullptr;
    decltype(&PowerSetActiveScheme) set_active_ = nullptr;
    DWORD power_error_ = 0;

    decltype(&WlanOpenHandle) open_ = nullptr;
    decltype(&WlanCloseHandle) close_ = nullptr;
    decltype(&WlanEnumInterfaces) enum_ = nullptr;
    decltype(&WlanQueryInterface) query_ = nullptr;
    decltype(&WlanSetInterface) set_ = nullptr;
    decltype(&WlanFreeMemory) free_ = nullptr;
    DWORD wlan_error_ = 0;
};

}  // namespace

std::shared_ptr<WifiPlatform> system_wifi_platform() {
    // Built (and the DLLs loaded) on the first tuning, never while the library loads.
    constinit static Forever<Win32WifiPlatform> PLATFORM;
    // Shares no ownership: the platform outlives every caller.
    return std::shared_ptr<WifiPlatform>(std::shared_ptr<void>(), &PLATFORM.get([] { return Win32WifiPlatform(); }));
}

}  // namespace zorvik
