/*
 * Decides which serial ports belong to the device and pulls USB identities out of Windows device
 * ids. A port needs the vendor id and then either the product id or the product word in its
 * product text. Matches are stable-sorted so that product-id matches come first. The id helpers
 * upper-case their input and read the four hex digits after a key, or the last backslash
 * component. discover_usb turns any listing failure into an empty result.
 */
#include "discover.hpp"

#include <algorithm>

#include "text.hpp"

namespace zorvik {

std::vector<UsbCandidate> select_usb_candidates(std::span<const SerialPortInfo> ports) {
    std::vector<UsbCandidate> out;
    for (const SerialPortInfo& port : ports) {
        // A port of another vendor is skipped even if its product text holds the word.
        if (port.kind != SerialPortInfo::Kind::Usb || port.vendor_id != ZORVIK_USB_VID) continue;
        const bool pid_matched = port.product_id == ZORVIK_USB_PID;
        const bool text_matched =
            port.product && ascii_upper(*port.product).find(ZORVIK_PRODUCT_WORD) != std::string::npos;
        if (!pid_matched && !text_matched) continue;
        out.push_back(UsbCandidate{port.port_name, port.serial_number, pid_matched});
    }
    // The comparator only puts a pid match before a non-match, and stable_sort keeps the listed
    // order inside each group: [A text, B pid, C text, D pid] becomes [B, D, A, C].
    std::stable_sort(out.begin(), out.end(),
                     [](const UsbCandidate& a, const UsbCandidate& b) { return a.pid_matched && !b.pid_matched; });
    return out;
}

namespace {

// Four hex digits right after `key` in an upper-cased id.
std::optional<std::uint16_t> hex_after(std::string_view id, std::string_view key) {
    const std::size_t at = id.find(key);
    // Only the first occurrence of the key is read, and it needs four more characters: "VID_30" at
    // the end gives none.
    if (at == std::string_view::npos || at + key.size() + 4 > id.size()) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : id.substr(at + key.size(), 4)) {
        int digit;
        // Only upper-case hex digits are accepted, because callers upper-case the id first.
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    return value;
}

bool is_usb_device_id(std::string_view id) { return ascii_upper(id).starts_with("USB\\VID_"); }

std::optional<std::string> serial_component(std::string_view id) {
    const std::size_t slash = id.rfind('\\');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view last = id.substr(slash + 1);
    // An empty component, as after a trailing backslash, is rejected too.
    if (last.empty() || last.find('&') != std::string_view::npos) return std::nullopt;
    return std::string(last);
}

}  // namespace

std::optional<UsbIds> usb_ids_from_hardware_id(std::string_view hardware_id) {
    const std::string id = ascii_upper(hardware_id);
    auto vid = hex_after(id, "VID_");
    auto pid = hex_after(id, "PID_");
    if (!vid || !pid) return std::nullopt;
    return UsbIds{*vid, *pid};
}

std::optional<std::string> usb_serial_from_instance_ids(std::optional<std::string_view> own,
                                                        std::optional<std::string_view> parent) {
    // If the own id is USB but its last component is unusable, the parent is tried next.
    if (own && is_usb_device_id(*own)) {
        if (auto serial = serial_component(*own)) return serial;
    }
    if (parent && is_usb_device_id(*parent)) return serial_component(*parent);
    return std::nullopt;
}

std::vector<UsbCandidate> discover_usb(const PortLister& lister) {
    // The caller words the absence of a device; why the listing failed is of no use to it.
    PortListing ports = lister ? lister() : PortListing{};
    if (!ports) return {};
    return select_usb_candidates(*ports);
}

std::vector<UsbCandidate> discover_usb() { return discover_usb(PortLister(list_serial_ports)); }

}  // namespace zorvik
