// Which link a target text names: parse_target, is_com_port and SocketAddress as text.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tcp.hpp"

namespace zorvik {

void PrintTo(const SocketAddress& a, std::ostream* os) { *os << a.to_string(); }

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

constexpr Bytes16 FE80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct TargetCase {
    std::string text;
    std::optional<SocketAddress> expected;
};

TEST(ParseTarget, Table) {
    const SocketAddress ap = SocketAddress::v4(192, 168, 4, 1, 3542);
    const TargetCase cases[] = {
        // the access point by name
        {"wifi", ap},
        {"  WiFi \t", ap},
        {"SoftAP", ap},
        {"ap", ap},
        {"tcp", ap},
        {"\u00A0\u3000wifi\u2029\u0085", ap},  // Unicode white space around it
        // IPv4
        {"192.168.4.1", ap},
        {"10.0.0.5:4000", SocketAddress::v4(10, 0, 0, 5, 4000)},
        {" 10.0.0.5:4000 ", SocketAddress::v4(10, 0, 0, 5, 4000)},
        {"0.0.0.0:0", SocketAddress::v4(0, 0, 0, 0, 0)},
        {"255.255.255.255:65535", SocketAddress::v4(255, 255, 255, 255, 65535)},
        // IPv6
        {"fe80::1", SocketAddress::v6(FE80_1, 3542)},
        {"[fe80::1]:3542", SocketAddress::v6(FE80_1, 3542)},
        {"[FE80:0:0:0:0:0:0:1]:80", SocketAddress::v6(FE80_1, 80)},
        {"[fe80::1%7]:3542", SocketAddress::v6(FE80_1, 3542, 0, 7)},
        {"fe80::1%7", SocketAddress::v6(FE80_1, 3542, 0, 7)},
        {"::", SocketAddress::v6(Bytes16{}, 3542)},
        {"::ffff:192.168.4.1",
         SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 4, 1}, 3542)},
        {"1:2:3:4:5:6:7::", SocketAddress::v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 3542)},
        // serial names, host names and broken forms
        {"COM3", std::nullopt},
        {"\\\\.\\COM7", std::nullopt},
        {"/dev/ttyACM0", std::nullopt},
        {"", std::nullopt},
        {" \t\u2003", std::nullopt},
        {"zorvik.local", std::nullopt},
        {"zorvik.local:3542", std::nullopt},
        {"localhost", std::nullopt},
        {"wifi:3542", std::nullopt},
        {"192.168.4", std::nullopt},
        {"192.168.4.1.5", std::nullopt},
        {"192.168.4.256", std::nullopt},
        {"192.168.04.1", std::nullopt},  // leading zero: octal or decimal is anyone's guess
        {"192.168.4.1:", std::nullopt},
        {"192.168.4.1:65536", std::nullopt},
        {"192.168.4.1:-1", std::nullopt},
        {"192.168.4.1: 80", std::nullopt},
        {"[192.168.4.1]:80", std::nullopt},
        {"[fe80::1]", std::nullopt},
        {"[fe80::1]:", std::nullopt},
        {"fe80::1:3542x", std::nullopt},
        {"fe80:::1", std::nullopt},
        {"1::2::3", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"12345::1", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"::1.2.3.4:5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_target(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

TEST(IsComPort, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"COM3", true},
        {"  com12\t", true},
        {"\\\\.\\COM7", true},
        {"\\\\.\\com7", true},
        {"/dev/ttyUSB0", true},
        {"/dev/x", true},
        {"\u00A0COM1\u2028", true},
        {"COM", false},
        {"COM3a", false},
        {"COMx1", false},
        {"COM 3", false},
        {"\\\\.\\", false},
        {"\\\\.\\COM", false},
        {"/dev/", false},
        {" /dev/ ", false},
        {"/DEV/ttyUSB0", false},
        {"dev/ttyUSB0", false},
        {"wifi", false},
        {"", false},
        {"LPT1", false},
        {"COM\u0661", false},  // only ASCII digits count
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(is_com_port(text), expected) << "text \"" << text << "\"";
    }
}

TEST(SocketAddressText, WrittenFormsReadBackToTheSameAddress) {
    const std::pair<SocketAddress, std::string> cases[] = {
        {SocketAddress::v4(192, 168, 4, 1, 3542), "192.168.4.1:3542"},
        {SocketAddress::v4(10, 0, 0, 5, 4000), "10.0.0.5:4000"},
        {SocketAddress::v6(FE80_1, 3542), "[fe80::1]:3542"},
        {SocketAddress::v6(FE80_1, 3542, 0, 3), "[fe80::1%3]:3542"},
        {SocketAddress::v6(Bytes16{}, 1), "[::]:1"},
        {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80), "[::1]:80"},
        // the first of two equally long zero runs is the one compressed; a single zero group is not
        {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 80),
         "[2001:db8::1:0:0:1]:80"},
        {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 80),
         "[2001:db8:0:1:1:1:1:1]:80"},
        {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 4, 1}, 3542),
         "[::ffff:192.168.4.1]:3542"},
    };
    for (const auto& [address, text] : cases) {
        EXPECT_EQ(address.to_string(), text);
        EXPECT_EQ(parse_target(text), address) << text;
    }
}

}  // namespace
}  // namespace zorvik
