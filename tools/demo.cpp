// A short session with the interface at the address given: a ping with its round trip, the
// firmware versions and the vehicle supply.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "device.hpp"
#include "tcp.hpp"

namespace {

std::string version_text(std::uint32_t v) {
    return fmt::format("{}.{}.{}", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

std::string failure(const zorvik::RequestError& e) {
    switch (e.kind) {
        case zorvik::RequestError::Kind::NoAnswer: return "no answer";
        case zorvik::RequestError::Kind::Status: return fmt::format("status 0x{:02X}", e.status);
        case zorvik::RequestError::Kind::Closed: return "closed";
        case zorvik::RequestError::Kind::Link: return fmt::format("link: {}", e.text);
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zorvik_demo <ip:port>\n");
        return 2;
    }
    auto address = zorvik::parse_target(argv[1]);
    if (!address) {
        fmt::print(stderr, "{} is not an IP address[:port]\n", argv[1]);
        return 2;
    }
    auto link = zorvik::open_tcp(*address);
    if (!link) {
        fmt::print(stderr, "{} could not be reached: {}\n", address->to_string(), link.error().text);
        return 1;
    }
    zorvik::Device device(std::move(*link));
    fmt::print("connected to {}\n", address->to_string());

    const auto started = std::chrono::steady_clock::now();
    auto ping = device.call(0, zorvik::CMD_PING, {}, 1500);
    const auto rtt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started);
    if (!ping) {
        fmt::print(stderr, "ping: {}\n", failure(ping.error()));
        return 1;
    }
    fmt::print("ping: answered in {:.0f} us\n", rtt.count());

    auto version = device.call(0, zorvik::CMD_GET_VERSION, {}, 1500);
    if (!version || version->size() < 12) {
        fmt::print(stderr, "version: {}\n", version ? "short reply" : failure(version.error()));
        return 1;
    }
    fmt::print("firmware: ESP {} / STM32 {}\n", version_text(zorvik::get_u32(*version, 4)),
               version_text(zorvik::get_u32(*version, 8)));

    auto vbatt = device.call(0, zorvik::CMD_READ_VBATT, {}, 500);
    if (!vbatt || vbatt->size() < 4) {
        fmt::print(stderr, "vehicle supply: {}\n", vbatt ? "short reply" : failure(vbatt.error()));
        return 1;
    }
    fmt::print("vehicle supply: {:.2f} V\n", zorvik::get_u32(*vbatt, 0) / 1000.0);
    return 0;
}
