// Serial port listing on Linux, from sysfs: every /sys/class/tty/<name> with a `device` link
// is a port /dev/<name>; it is a USB port when a directory above the device holds the USB
// device's idVendor and idProduct (the interface of a ttyACM, or the interface above the
// usb-serial port of a ttyUSB).

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "discover.hpp"
#include "text.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute file: its text without the trailing line break, none when unreadable.
std::optional<std::string> read_attribute(const fs::path& file) {
    std::string raw;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    } catch (const std::ios_base::failure&) {
        // libstdc++'s filebuf throws on a read error (EIO, EISDIR) whatever the exception mask.
        return std::nullopt;
    }
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

// A non-empty trimmed attribute, e.g. the serial number or product text.
std::optional<std::string> read_text_attribute(const fs::path& file) {
    auto text = read_attribute(file);
    if (!text) return std::nullopt;
    std::string trimmed(trim_white(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// idVendor / idProduct: four hex digits.
std::optional<std::uint16_t> read_hex_attribute(const fs::path& file) {
    auto text = read_text_attribute(file);
    if (!text || text->size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value, 16);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

bool is_within(const fs::path& dir, const fs::path& root) {
    return std::mismatch(root.begin(), root.end(), dir.begin(), dir.end()).first == root.end();
}

// The USB device directory at or above `device`, none for a port that is not on USB. The
// walk stays inside the sysfs tree.
std::optional<fs::path> usb_device_dir(fs::path device, const fs::path& root) {
    std::error_code ec;
    while (is_within(device, root) && device != root) {
        if (fs::is_regular_file(device / "idVendor", ec) && fs::is_regular_file(device / "idProduct", ec)) {
            return device;
        }
        fs::path parent = device.parent_path();
        if (parent == device) break;
        device = std::move(parent);
    }
    return std::nullopt;
}

SerialPortInfo describe_port(const std::string& tty_name, const fs::path& device, const fs::path& root) {
    SerialPortInfo port;
    port.port_name = "/dev/" + tty_name;
    auto usb = usb_device_dir(device, root);
    if (!usb) return port;
    auto vid = read_hex_attribute(*usb / "idVendor");
    auto pid = read_hex_attribute(*usb / "idProduct");
    if (!vid || !pid) return port;
    port.kind = SerialPortInfo::Kind::Usb;
    port.vendor_id = *vid;
    port.product_id = *pid;
    port.serial_number = read_text_attribute(*usb / "serial");
    port.product = read_text_attribute(*usb / "product");
    return port;
}

}  // namespace

PortListing list_serial_ports_sysfs(const fs::path& sysfs_root) {
    std::error_code ec;
    const fs::path root = fs::canonical(sysfs_root, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", sysfs_root.string(), ec.message()));
    const fs::path class_dir = root / "class" / "tty";

    std::vector<std::string> names;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", class_dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", class_dir.string(), ec.message()));
    // Directory order is arbitrary; list by name so that the order is the same every time.
    std::sort(names.begin(), names.end());

    std::vector<SerialPortInfo> ports;
    for (const std::string& name : names) {
        // Virtual terminals and pseudo-terminals have no device behind them.
        std::error_code link_ec;
        const fs::path device = fs::canonical(class_dir / name / "device", link_ec);
        if (link_ec) continue;
        ports.push_back(describe_port(name, device, root));
    }
    return ports;
}

PortListing list_serial_ports() { return list_serial_ports_sysfs("/sys"); }

}  // namespace zorvik
