#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport.hpp"

namespace zorvik {

// An IPv4 or IPv6 address with a port: what a TCP target text names.
struct SocketAddress {
    enum class Family { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // network order; V4 uses the first four
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;  // V6 only
    std::uint32_t scope_id = 0;  // V6 only

    static constexpr SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                      std::uint16_t port) {
        SocketAddress s;
        s.bytes = {a, b, c, d};
        s.port = port;
        return s;
    }
    static constexpr SocketAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port,
                                      std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0) {
        SocketAddress s;
        s.family = Family::V6;
        s.bytes = bytes;
        s.port = port;
        s.flowinfo = flowinfo;
        s.scope_id = scope_id;
        return s;
    }

    // "192.168.4.1:3542", "[fe80::1]:3542", "[fe80::1%3]:3542" (RFC 5952 form). parse_target
    // reads every such text back to the same address (the flow information is not written).
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// The device link's TCP port, used when a target text names none.
inline constexpr std::uint16_t DEVICE_TCP_PORT = 3542;
// The interface's own access point.
inline constexpr SocketAddress ACCESS_POINT_ADDRESS = SocketAddress::v4(192, 168, 4, 1, DEVICE_TCP_PORT);

// The TCP address a target text names (trimmed of Unicode white space): "wifi", "softap", "ap", "tcp" (any case) for the access
// point, "a.b.c.d:port", "[v6]:port", or a bare IPv4 / IPv6 address (port 3542). IPv4 parts
// take no leading zeros (no octal guessing); IPv6 may carry a numeric zone ("%3"). Host names
// are never resolved: they, serial port names and everything else give none.
std::optional<SocketAddress> parse_target(std::string_view text);

// "COMn" (any case, optionally behind "\\.\") or a "/dev/..." path, trimmed.
bool is_com_port(std::string_view text);

// The OS socket handle, held as an integer so that no OS header leaks out of here (a Windows
// SOCKET is a UINT_PTR; a POSIX descriptor fits as well).
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket INVALID_NATIVE_SOCKET = ~NativeSocket{0};

// One connected TCP socket (TCP_NODELAY, 5 s send time-out, blocking between calls).
// Reads never wait longer than 50 ms and return at most 1500 bytes; the interface closing
// the connection is the error "the device closed the connection". Closes the socket when
// destroyed.
class TcpLink final : public Transport {
public:
    explicit TcpLink(NativeSocket socket) : socket_(socket) {}
    ~TcpLink() override;
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    std::expected<std::size_t, LinkError> write_some(std::span<const std::uint8_t> bytes,
                                                     std::uint32_t timeout_ms) override;
    LinkError send_timed_out() const override;
    std::expected<std::vector<std::uint8_t>, LinkError> read(std::uint32_t timeout_ms) override;
    void release_at_unload() noexcept override { own_winsock_start_ = false; }

private:
    // The one non-blocking receive every read ends with.
    std::expected<std::vector<std::uint8_t>, LinkError> tcp_recv();

    NativeSocket socket_;
    bool own_winsock_start_ = true;  // the destructor undoes the open's start of Winsock
};

inline constexpr std::size_t TCP_READ_MAX = 1500;
static_assert(TCP_READ_MAX <= READ_MAX_BYTES);
inline constexpr char DEVICE_CLOSED_TEXT[] = "the device closed the connection";
inline constexpr char SHORT_WRITE_TEXT[] = "failed to write whole buffer";

// Connects within 8 s. Starts Windows Sockets the first time it runs.
std::expected<std::unique_ptr<TcpLink>, LinkError> open_tcp(const SocketAddress& address);

}  // namespace zorvik
