// Target texts: which link a text names, and socket addresses written and read as text.
// No OS calls here, so that target selection behaves the same on every platform.

#include "tcp.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "text.hpp"

namespace zorvik {
namespace {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most `max` with digits only (no sign, no blanks).
template <typename T>
std::optional<T> parse_decimal(std::string_view s, std::uint64_t max) {
    if (!all_digits(s) || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
    return static_cast<T>(v);
}

std::optional<std::uint16_t> parse_port(std::string_view s) { return parse_decimal<std::uint16_t>(s, 65535); }

// Dotted decimal with exactly four parts; a part has no leading zero, so "010" is not read
// as ten when someone meant octal eight.
std::optional<Ipv4Bytes> parse_ipv4(std::string_view s) {
    Ipv4Bytes out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = s.substr(0, dot);
        if (part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        auto v = parse_decimal<std::uint8_t>(part, 255);
        if (!v) return std::nullopt;
        out[i] = *v;
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return out;
}

std::optional<std::uint16_t> parse_hex_group(std::string_view s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Colon-separated groups; the last may be an embedded IPv4 address (two groups).
bool parse_groups(std::string_view s, bool v4_allowed, std::vector<std::uint16_t>& out) {
    if (s.empty()) return true;
    while (true) {
        const std::size_t colon = s.find(':');
        std::string_view piece = s.substr(0, colon);
        if (colon == std::string_view::npos && v4_allowed && piece.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(piece);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
            out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        } else {
            auto g = parse_hex_group(piece);
            if (!g) return false;
            out.push_back(*g);
        }
        if (out.size() > 8) return false;
        if (colon == std::string_view::npos) return true;
        s = s.substr(colon + 1);
    }
}

std::optional<Ipv6Bytes> parse_ipv6(std::string_view s) {
    std::vector<std::uint16_t> head, tail;
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
    } else {
        std::string_view after = s.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) return std::nullopt;
        if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(after, true, tail)) return std::nullopt;
        if (head.size() + tail.size() > 7) return std::nullopt;  // "::" stands for at least one group
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    Ipv6Bytes out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
    }
    return out;
}

// An IPv6 address with an optional numeric zone ("fe80::1%3").
std::optional<SocketAddress> parse_ipv6_with_zone(std::string_view s, std::uint16_t port) {
    std::uint32_t scope = 0;
    const std::size_t percent = s.find('%');
    if (percent != std::string_view::npos) {
        auto z = parse_decimal<std::uint32_t>(s.substr(percent + 1), 0xFFFFFFFFu);
        if (!z) return std::nullopt;
        scope = *z;
        s = s.substr(0, percent);
    }
    auto bytes = parse_ipv6(s);
    if (!bytes) return std::nullopt;
    return SocketAddress::v6(*bytes, port, 0, scope);
}

std::optional<SocketAddress> parse_socket_address(std::string_view s) {
    if (s.starts_with('[')) {
        const std::size_t close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(s.substr(close + 2));
        if (!port) return std::nullopt;
        return parse_ipv6_with_zone(s.substr(1, close - 1), *port);
    }
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto v4 = parse_ipv4(s.substr(0, colon));
    auto port = parse_port(s.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return SocketAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3], *port);
}

std::optional<SocketAddress> parse_bare_address(std::string_view s) {
    if (auto v4 = parse_ipv4(s)) return SocketAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3], DEVICE_TCP_PORT);
    return parse_ipv6_with_zone(s, DEVICE_TCP_PORT);
}

std::string ipv6_text(const Ipv6Bytes& b) {
    std::uint16_t g[8];
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

    // IPv4-mapped addresses read best with the IPv4 part in dotted decimal.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
        return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    }
    // The first longest run of two or more zero groups becomes "::".
    std::size_t best = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

}  // namespace

std::string SocketAddress::to_string() const {
    if (family == Family::V4) return fmt::format("{}.{}.{}.{}:{}", bytes[0], bytes[1], bytes[2], bytes[3], port);
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_text(bytes), scope_id, port);
    return fmt::format("[{}]:{}", ipv6_text(bytes), port);
}

std::optional<SocketAddress> parse_target(std::string_view text) {
    text = trim_white(text);
    if (text.empty() || is_com_port(text)) return std::nullopt;
    const std::string lower = ascii_lower(text);
    if (lower == "wifi" || lower == "softap" || lower == "ap" || lower == "tcp") return ACCESS_POINT_ADDRESS;
    if (auto a = parse_socket_address(text)) return a;
    return parse_bare_address(text);
}

bool is_com_port(std::string_view text) {
    text = trim_white(text);
    if (text.starts_with("/dev/")) return text.size() > 5;
    if (text.starts_with("\\\\.\\")) text.remove_prefix(4);
    const std::string lower = ascii_lower(text);
    return lower.starts_with("com") && all_digits(std::string_view(lower).substr(3));
}

}  // namespace zorvik
