// USB discovery: candidate selection and order over a fake listing, the sysfs reader over a
// small fake sysfs tree, and the platform's own listing (which must at least not fail hard).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "discover.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace zorvik {
namespace {

using Kind = SerialPortInfo::Kind;

// Note the argument order: product comes before serial here, while the struct takes serial before
// product.
SerialPortInfo usb_port(std::string name, std::uint16_t vid, std::uint16_t pid,
                        std::optional<std::string> product = std::nullopt,
                        std::optional<std::string> serial = std::nullopt) {
    return SerialPortInfo{std::move(name), Kind::Usb, vid, pid, std::move(serial), std::move(product)};
}

// Keeps the listed order, so tests can check the candidates' order by name.
std::vector<std::string> names_of(const std::vector<UsbCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.port_name);
    return out;
}

// The lambda holds its own copy of the ports, so each call of the lister returns the same listing.
PortLister listing(std::vector<SerialPortInfo> ports) {
    return [ports] { return PortListing(ports); };
}

// Vendor 0x303A with product 0x6B2E is a product-id match even with no product text. The serial is
// carried into the candidate, and the third field marks the id match.
TEST(UsbDiscovery, ProductIdMatchWithoutProductText) {
    auto found = discover_usb(listing({usb_port("COM5", 0x303A, 0x6B2E, std::nullopt, "SN1")}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (UsbCandidate{"COM5", "SN1", true}));
}

// Another product ID under the same vendor still matches through the product text, whatever its
// case. Such a candidate is not an id match.
TEST(UsbDiscovery, ProductTextMatchInLowerCase) {
    auto found = discover_usb(listing({usb_port("COM6", 0x303A, 0x1001, "my zorvik vantrel (COM6)")}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (UsbCandidate{"COM6", std::nullopt, false}));
}

TEST(UsbDiscovery, ProductTextOnlyAsciiUpperCased) {
    // Only a-z change: a dotless i or a long s does not become ZORVIK.
    auto found = discover_usb(listing({usb_port("COM6", 0x303A, 0x1001, "zorv\u0131k"),
                                       usb_port("COM7", 0x303A, 0x1001, "USB Serial Device")}));
    // Neither port qualifies: the first because only ASCII letters are upper-cased, the second
    // because its text has no match.
    EXPECT_TRUE(found.empty());
}

// With another vendor, neither the product ID 0x6B2E nor the product text is enough.
TEST(UsbDiscovery, OtherVendorNeverMatches) {
    auto found = discover_usb(listing({usb_port("COM3", 0x10C4, 0x6B2E, "ZORVIK VANTREL"),
                                       usb_port("COM4", 0x0403, 0x6001)}));
    EXPECT_TRUE(found.empty());
}

// A port not of USB kind is left out, even with matching IDs and text.
TEST(UsbDiscovery, NonUsbPortNeverMatches) {
    SerialPortInfo built_in{"COM1", Kind::Other, 0x303A, 0x6B2E, std::nullopt, "ZORVIK"};
    EXPECT_TRUE(discover_usb(listing({built_in})).empty());
}

TEST(UsbDiscovery, ProductIdMatchesComeFirstInListedOrder) {
    auto found = discover_usb(listing({usb_port("P", 0x303A, 0x0002, "ZORVIK VANTREL"),
                                       usb_port("Q", 0x303A, 0x6B2E), usb_port("R", 0x303A, 0x6B2E, "x")}));
    // P matches only by text, Q and R by product ID. ID matches come first, and each group keeps
    // the listing's order.
    EXPECT_EQ(names_of(found), (std::vector<std::string>{"Q", "R", "P"}));
    EXPECT_TRUE(found[0].pid_matched);
    EXPECT_TRUE(found[1].pid_matched);
    EXPECT_FALSE(found[2].pid_matched);
}

TEST(UsbDiscovery, StableWithinEachGroup) {
    auto found = discover_usb(listing({usb_port("T1", 0x303A, 1, "zorvik"), usb_port("I1", 0x303A, 0x6B2E),
                                       usb_port("T2", 0x303A, 2, "ZORVIK"), usb_port("I2", 0x303A, 0x6B2E),
                                       usb_port("T3", 0x303A, 3, "a Zorvik b"), usb_port("I3", 0x303A, 0x6B2E)}));
    // The inputs interleave the two groups. The output separates them, each group in its listed
    // order.
    EXPECT_EQ(names_of(found), (std::vector<std::string>{"I1", "I2", "I3", "T1", "T2", "T3"}));
}

TEST(UsbDiscovery, NoPortsOrAFailedListingGiveNothing) {
    EXPECT_TRUE(discover_usb(listing({})).empty());
    // A listing that fails with an error gives nothing, the same as an empty one. So does a
    // default-constructed lister with no function.
    EXPECT_TRUE(discover_usb([] { return PortListing(std::unexpected(std::string("access denied"))); }).empty());
    EXPECT_TRUE(discover_usb(PortLister{}).empty());
}

TEST(UsbDiscovery, MissingSerialNumberStillACandidate) {
    auto found = discover_usb(listing({usb_port("COM8", 0x303A, 0x6B2E, "ZORVIK VANTREL")}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0].serial_number.has_value());
}

TEST(WindowsDeviceIds, VendorAndProductFromTheHardwareId) {
    // Hex digits parse in either case, and the IDs end at the next separator whatever follows.
    EXPECT_EQ(usb_ids_from_hardware_id("USB\\VID_303A&PID_6B2E&REV_0100"), (UsbIds{0x303A, 0x6B2E}));
    EXPECT_EQ(usb_ids_from_hardware_id("USB\\VID_303a&PID_6b2e&MI_00"), (UsbIds{0x303A, 0x6B2E}));
    // Here the separators are plus signs, not ampersands, and the IDs are still found.
    EXPECT_EQ(usb_ids_from_hardware_id("FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000"), (UsbIds{0x0403, 0x6001}));
    // No VID or PID at all.
    EXPECT_EQ(usb_ids_from_hardware_id("ACPI\\PNP0501"), std::nullopt);
    // A vendor without a product ID gives nothing.
    EXPECT_EQ(usb_ids_from_hardware_id("USB\\VID_303A"), std::nullopt);
    // A non-hex digit in the vendor ID rejects the whole ID.
    EXPECT_EQ(usb_ids_from_hardware_id("USB\\VID_30G3&PID_6B2E"), std::nullopt);
    // A two-digit product ID is rejected.
    EXPECT_EQ(usb_ids_from_hardware_id("USB\\VID_303A&PID_6B"), std::nullopt);
}

TEST(WindowsDeviceIds, SerialNumberFromTheInstanceIds) {
    // A single-function device with a serial number; its parent is the hub.
    EXPECT_EQ(usb_serial_from_instance_ids("USB\\VID_303A&PID_6B2E\\3C8427C0FFEE", "USB\\ROOT_HUB30\\4&1B2C&0&0"),
              "3C8427C0FFEE");
    // A composite function: the serial number is on the parent USB device.
    EXPECT_EQ(usb_serial_from_instance_ids("USB\\VID_303A&PID_6B2E&MI_00\\7&2B3C4D&0&0000",
                                           "USB\\VID_303A&PID_6B2E\\3C8427C0FFEE"),
              "3C8427C0FFEE");
    // No serial number: Windows generated the last component.
    EXPECT_EQ(usb_serial_from_instance_ids("USB\\VID_303A&PID_6B2E\\5&3753427A&0&1", "USB\\ROOT_HUB30\\4&1B2C&0&0"),
              std::nullopt);
    // FTDI: the port is on the FTDI bus, its parent is the USB device.
    EXPECT_EQ(usb_serial_from_instance_ids("FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
                                           "USB\\VID_0403&PID_6001\\A50285BI"),
              "A50285BI");
    // Neither ID is a USB device, so there is no serial.
    EXPECT_EQ(usb_serial_from_instance_ids("ACPI\\PNP0501\\1", "ACPI\\PNP0A08\\0"), std::nullopt);
    EXPECT_EQ(usb_serial_from_instance_ids(std::nullopt, std::nullopt), std::nullopt);
    // An empty last component gives no serial.
    EXPECT_EQ(usb_serial_from_instance_ids("USB\\VID_303A&PID_6B2E\\", std::nullopt), std::nullopt);
}

// The platform's listing runs for real; on machines and under Wine without such a port it
// just finds nothing.
TEST(UsbDiscovery, PlatformListingRuns) {
    // Only printed, never checked, so the test passes whether the listing works or fails.
    PortListing ports = list_serial_ports();
    if (ports) {
        std::cout << "[ info ] the platform lists " << ports->size() << " serial port(s)\n";
        for (const auto& p : *ports) {
            std::cout << "[ info ]   " << p.port_name << (p.kind == Kind::Usb ? " (USB)" : "") << "\n";
        }
    } else {
        std::cout << "[ info ] the platform listing failed: " << ports.error() << "\n";
    }
    // The default call is only required to return. Its count is printed for the log.
    const auto found = discover_usb();
    std::cout << "[ info ] discover_usb found " << found.size() << " candidate(s)\n";
    SUCCEED();
}

#ifndef _WIN32

namespace fs = std::filesystem;

// A small sysfs: a CDC-ACM port on a ZORVIK, a usb-serial port of another maker without a
// serial number, a built-in UART and a virtual console without a device.
class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID plus a clock tick count keeps concurrent runs from sharing a tree.
        root_ = fs::temp_directory_path() /
                ("zorvik-find-sysfs-" + std::to_string(::getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";

        const fs::path zorvik = usb / "1-2";
        write(zorvik / "idVendor", "303a\n");
        write(zorvik / "idProduct", "6b2e\n");
        write(zorvik / "serial", "3C:84:27:C0:FF:EE\n");
        write(zorvik / "product", "ZORVIK VANTREL\n");
        // The device link points at the interface directory 1-2:1.0. The expected listing shows
        // the IDs are taken from its parent 1-2.
        add_tty("ttyACM0", zorvik / "1-2:1.0" / "tty" / "ttyACM0", "../../../1-2:1.0");

        const fs::path ftdi = usb / "1-3";
        write(ftdi / "idVendor", "0403\n");
        write(ftdi / "idProduct", "6001\n");
        // Here the link points one level deeper, at the usb-serial node, and the IDs of 1-3 are
        // still expected.
        add_tty("ttyUSB0", ftdi / "1-3:1.0" / "ttyUSB0" / "tty" / "ttyUSB0", "../../../ttyUSB0");

        const fs::path uart = root_ / "devices/platform/serial8250";
        fs::create_directories(uart);
        // The UART's device directory has no ID files, so it is listed as a non-USB port with zero
        // IDs.
        add_tty("ttyS0", uart / "tty" / "ttyS0", "../../../serial8250");

        const fs::path console = root_ / "devices/virtual/tty/tty0";
        fs::create_directories(console);
        fs::create_directories(root_ / "class/tty");
        // tty0 is linked into class/tty but has no device link. The expected count of three shows
        // it is not listed.
        fs::create_directory_symlink("../../devices/virtual/tty/tty0", root_ / "class/tty/tty0");
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // Binary mode writes the newline exactly as given, so the reader must strip it.
        std::ofstream(file, std::ios::binary) << text;
    }

    // /sys/class/tty/<name> -> the class device, whose "device" link points at `device_link`.
    void add_tty(const std::string& name, const fs::path& class_device, const std::string& device_link) {
        fs::create_directories(class_device);
        fs::create_directory_symlink(device_link, class_device / "device");
        fs::create_directories(root_ / "class/tty");
        // A relative link from class/tty to the class device, shaped like the real sysfs layout.
        fs::create_directory_symlink(fs::relative(class_device, root_ / "class/tty"), root_ / "class/tty" / name);
    }

    fs::path root_;
};

TEST_F(FakeSysfs, ListsPortsWithTheirUsbIdentity) {
    PortListing ports = list_serial_ports_sysfs(root_);
    ASSERT_TRUE(ports.has_value()) << ports.error();
    // Ports come sorted by name (ttyACM0, ttyS0, ttyUSB0). Trailing newlines are stripped and
    // lower-case hex is parsed.
    ASSERT_EQ(ports->size(), 3u);
    EXPECT_EQ((*ports)[0], (SerialPortInfo{"/dev/ttyACM0", Kind::Usb, 0x303A, 0x6B2E, "3C:84:27:C0:FF:EE",
                                           "ZORVIK VANTREL"}));
    EXPECT_EQ((*ports)[1], (SerialPortInfo{"/dev/ttyS0", Kind::Other, 0, 0, std::nullopt, std::nullopt}));
    EXPECT_EQ((*ports)[2], (SerialPortInfo{"/dev/ttyUSB0", Kind::Usb, 0x0403, 0x6001, std::nullopt, std::nullopt}));
}

TEST_F(FakeSysfs, DiscoveryOverTheTree) {
    const fs::path root = root_;
    auto found = discover_usb([root] { return list_serial_ports_sysfs(root); });
    ASSERT_EQ(found.size(), 1u);
    // Only ttyACM0 qualifies: the usb-serial port has another vendor and the UART is not USB.
    EXPECT_EQ(found[0], (UsbCandidate{"/dev/ttyACM0", "3C:84:27:C0:FF:EE", true}));
}

TEST_F(FakeSysfs, ProductTextMatchWithoutSerial) {
    const fs::path other = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-4";
    // Upper-case hex in the file parses too.
    write(other / "idVendor", "303A\n");
    write(other / "idProduct", "1001\n");
    write(other / "product", "Zorvik bootloader\n");
    add_tty("ttyACM1", other / "1-4:1.0" / "tty" / "ttyACM1", "../../../1-4:1.0");
    const fs::path root = root_;
    auto found = discover_usb([root] { return list_serial_ports_sysfs(root); });
    EXPECT_EQ(found, (std::vector<UsbCandidate>{{"/dev/ttyACM0", "3C:84:27:C0:FF:EE", true},
                                                {"/dev/ttyACM1", std::nullopt, false}}));
}

TEST_F(FakeSysfs, BlankOrBrokenAttributes) {
    const fs::path usb = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
    const fs::path blank = usb / "1-5";
    write(blank / "idVendor", "303a\n");
    write(blank / "idProduct", "6b2e\n");
    // A serial of only whitespace counts as absent.
    write(blank / "serial", " \n");
    fs::create_directories(blank / "product");  // unreadable as a file
    add_tty("ttyACM5", blank / "1-5:1.0" / "tty" / "ttyACM5", "../../../1-5:1.0");
    const fs::path broken = usb / "1-6";
    // An unparsable vendor ID makes the port non-USB with both IDs zero, even though the product
    // ID is valid.
    write(broken / "idVendor", "zzzz\n");
    write(broken / "idProduct", "6b2e\n");
    add_tty("ttyACM6", broken / "1-6:1.0" / "tty" / "ttyACM6", "../../../1-6:1.0");

    PortListing ports = list_serial_ports_sysfs(root_);
    ASSERT_TRUE(ports.has_value());
    // Sorted by name: ttyACM0, ttyACM5, ttyACM6, ttyS0, ttyUSB0.
    ASSERT_EQ(ports->size(), 5u);
    EXPECT_EQ((*ports)[1], (SerialPortInfo{"/dev/ttyACM5", Kind::Usb, 0x303A, 0x6B2E, std::nullopt, std::nullopt}));
    EXPECT_EQ((*ports)[2], (SerialPortInfo{"/dev/ttyACM6", Kind::Other, 0, 0, std::nullopt, std::nullopt}));
}

TEST_F(FakeSysfs, MissingTreeFails) {
    // A root that does not exist is an error, not an empty listing.
    EXPECT_FALSE(list_serial_ports_sysfs(root_ / "nothing").has_value());
    fs::remove_all(root_ / "class");
    // Without the class directory the listing fails as well, and discovery turns that failure into
    // no candidates.
    EXPECT_FALSE(list_serial_ports_sysfs(root_).has_value());
    const fs::path root = root_;
    EXPECT_TRUE(discover_usb([root] { return list_serial_ports_sysfs(root); }).empty());
}

#endif  // !_WIN32

}  // namespace
}  // namespace zorvik
