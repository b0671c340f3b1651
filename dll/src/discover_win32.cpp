// Serial port listing on Windows, from SetupAPI: the present devices of the Ports class,
// each with its "PortName" (COMn), its hardware id ("USB\VID_303A&PID_6B2E...") for the USB
// identity, its friendly name as the product text and its instance id for the serial number.

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <string_view>

#include "discover.hpp"
#include "os_error.hpp"
#include "wide.hpp"

namespace zorvik {
namespace {

// GUID_DEVCLASS_PORTS (devguid.h), spelled out so that no INITGUID dance is needed.
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Owns one SetupAPI device information list and destroys it when the scope ends, so
// list_serial_ports releases it on every return, including a throw from narrow or push_back. An
// INVALID_HANDLE_VALUE is held but never destroyed. Copying is deleted so the list is destroyed
// exactly once.
class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO set) : set_(set) {}
    ~DeviceInfoSet() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

// A UTF-16 buffer up to its first NUL (the first string of a REG_MULTI_SZ).
std::wstring until_nul(const wchar_t* text, std::size_t units) {
    std::wstring_view view(text, units);
    return std::wstring(view.substr(0, view.find(L'\0')));
}

// Asks twice: first with no buffer to learn the size in bytes (size 0 means the property is
// absent), then into a buffer one unit longer than needed, so text stored without a terminator
// still ends in NUL. For example, a size of 10 bytes gives 5 + 1 = 6 units. Types other than
// REG_SZ or REG_MULTI_SZ are rejected, and until_nul keeps only the first string, so a hardware-id
// list yields its first id.
std::optional<std::wstring> registry_property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
    DWORD type = 0, size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE*>(buf.data()),
                                           static_cast<DWORD>(buf.size() * sizeof(wchar_t)), nullptr)) {
        return std::nullopt;
    }
    if (type != REG_SZ && type != REG_MULTI_SZ) return std::nullopt;
    return until_nul(buf.data(), buf.size());
}

// The "PortName" value of the device's hardware key, e.g. "COM5".
std::optional<std::wstring> port_name(HDEVINFO set, SP_DEVINFO_DATA& info) {
    // Either INVALID_HANDLE_VALUE or null counts as failure. Once the key is open, it is closed on
    // every path below.
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE || key == nullptr) return std::nullopt;
    std::optional<std::wstring> out;
    DWORD type = 0, size = 0;
    // The first query only learns the type and size in bytes. Anything that is not a non-empty
    // REG_SZ leaves the result empty.
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size > 0) {
        // One extra unit guarantees a terminator even when the stored value has none.
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) ==
            ERROR_SUCCESS) {
            out = until_nul(buf.data(), buf.size());
        }
    }
    RegCloseKey(key);
    return out;
}

// Same two-step pattern, except the size is in characters. One more unit is added so the buffer
// always ends in NUL.
std::optional<std::wstring> instance_id(HDEVINFO set, SP_DEVINFO_DATA& info) {
    DWORD needed = 0;
    SetupDiGetDeviceInstanceIdW(set, &info, nullptr, 0, &needed);
    if (needed == 0) return std::nullopt;
    std::wstring buf(needed + 1, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(set, &info, buf.data(), static_cast<DWORD>(buf.size()), nullptr)) {
        return std::nullopt;
    }
    return until_nul(buf.data(), buf.size());
}

// Uses the configuration manager to find the device's parent node and return that node's instance
// id. Any failing step gives nullopt rather than an error.
std::optional<std::wstring> parent_instance_id(DEVINST device) {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) return std::nullopt;
    ULONG units = 0;
    if (CM_Get_Device_ID_Size(&units, parent, 0) != CR_SUCCESS) return std::nullopt;
    std::wstring buf(units + 1, L'\0');
    if (CM_Get_Device_IDW(parent, buf.data(), static_cast<ULONG>(buf.size()), 0) != CR_SUCCESS) return std::nullopt;
    return until_nul(buf.data(), buf.size());
}

bool starts_with_lpt(std::wstring_view name) {
    // OR 0x20 folds an ASCII capital to lower case, so "LPT1", "lpt1" and "Lpt1" all match. Names
    // shorter than three characters never match.
    return name.size() >= 3 && (name[0] | 0x20) == L'l' && (name[1] | 0x20) == L'p' && (name[2] | 0x20) == L't';
}

// Passes an absent text through as nullopt and narrows a present one.
std::optional<std::string> narrowed(const std::optional<std::wstring>& text) {
    if (!text) return std::nullopt;
    return narrow(*text);
}

}  // namespace

// Lists the present devices of the Ports class. A failure to get the set returns the OS error
// text; when SetupDiEnumDeviceInfo returns false, whether at the end of the set or on a failure,
// the list simply ends.
PortListing list_serial_ports() {
    DeviceInfoSet set(SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT));
    if (set.get() == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(last_os_error()));

    std::vector<SerialPortInfo> ports;
    SP_DEVINFO_DATA info{};
    // SetupAPI requires cbSize before the first enumeration; the same struct is reused for every
    // index.
    info.cbSize = sizeof info;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set.get(), index, &info); ++index) {
        auto name = port_name(set.get(), info);
        // Printer ports share the Ports class; they are no serial ports.
        if (!name || name->empty() || starts_with_lpt(*name)) continue;
        SerialPortInfo port;
        port.port_name = narrow(*name);
        const auto hardware_id = narrowed(registry_property(set.get(), info, SPDRP_HARDWAREID));
        // When there is no hardware id, or it is not USB-shaped, the port keeps its default kind
        // and carries only its name.
        if (auto ids = hardware_id ? usb_ids_from_hardware_id(*hardware_id) : std::nullopt) {
            port.kind = SerialPortInfo::Kind::Usb;
            port.vendor_id = ids->vendor_id;
            port.product_id = ids->product_id;
            const auto own = narrowed(instance_id(set.get(), info));
            // Both instance ids go to usb_serial_from_instance_ids, which chooses the serial from
            // them; either may be absent.
            const auto parent = narrowed(parent_instance_id(info.DevInst));
            port.serial_number = usb_serial_from_instance_ids(own, parent);
            port.product = narrowed(registry_property(set.get(), info, SPDRP_FRIENDLYNAME));
        }
        ports.push_back(std::move(port));
    }
    return ports;
}

}  // namespace zorvik
