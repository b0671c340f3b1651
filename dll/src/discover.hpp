#pragma once

// USB discovery: which serial ports belong to a ZORVIK VANTREL, surest matches first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// The USB identity looked for.
inline constexpr std::uint16_t ZORVIK_USB_VID = 0x303A;
inline constexpr std::uint16_t ZORVIK_USB_PID = 0x6B2E;
inline constexpr char ZORVIK_PRODUCT_WORD[] = "ZORVIK";

// One serial port as the platform lists it. Only `Usb` ports carry the USB fields.
struct SerialPortInfo {
    enum class Kind { Usb, Other };

    std::string port_name;  // "COM5", "/dev/ttyACM0"
    Kind kind = Kind::Other;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> product;  // on Windows the device's friendly name

    bool operator==(const SerialPortInfo&) const = default;
};

// One port found by discover_usb.
struct UsbCandidate {
    std::string port_name;
    std::optional<std::string> serial_number;
    bool pid_matched = false;  // the product id was 0x6B2E

    bool operator==(const UsbCandidate&) const = default;
};

// The port-listing seam. Returns every present serial port in the platform's order, or a
// text saying why the listing failed. Never throws.
using PortListing = std::expected<std::vector<SerialPortInfo>, std::string>;
using PortLister = std::function<PortListing()>;

// The platform's listing: SetupAPI's Ports class on Windows (discover_win32.cpp), sysfs on
// Linux (discover_posix.cpp).
PortListing list_serial_ports();

// The candidates among `ports`: vendor 0x303A with product 0x6B2E, or with a product text
// holding "ZORVIK" after ASCII upper-casing; product-id matches first, listed order kept.
std::vector<UsbCandidate> select_usb_candidates(std::span<const SerialPortInfo> ports);

// Lists the ports and selects. A failed listing gives an empty list; it never fails.
std::vector<UsbCandidate> discover_usb();
std::vector<UsbCandidate> discover_usb(const PortLister& lister);

// The pieces of a Windows device id that the SetupAPI listing needs, kept here in portable
// code so that every build's tests reach them.
struct UsbIds {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const UsbIds&) const = default;
};
// "USB\VID_303A&PID_6B2E&REV_0100" (or "FTDIBUS\VID_0403+PID_6001+..."): the four hex digits
// after "VID_" and after "PID_", any case; none unless both are there.
std::optional<UsbIds> usb_ids_from_hardware_id(std::string_view hardware_id);
// The USB serial number from device instance ids: the last component (after the final
// backslash) of the port's own id when that is a USB device, as in "USB\VID_303A&PID_6B2E\SN",
// else that of its parent when the parent is a USB device (the port being a function of a
// composite device, "USB\VID_303A&PID_6B2E&MI_00\7&2b3c&0&0000"). A component holding '&'
// was made up by Windows and is no serial number.
std::optional<std::string> usb_serial_from_instance_ids(std::optional<std::string_view> own,
                                                        std::optional<std::string_view> parent);

// The Linux listing over a sysfs tree rooted at `sysfs_root` ("/sys" for the real one), so
// that tests can hand it a fake tree. Defined only in the POSIX build.
PortListing list_serial_ports_sysfs(const std::filesystem::path& sysfs_root);

}  // namespace zorvik
