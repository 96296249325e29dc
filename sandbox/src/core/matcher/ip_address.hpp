// IP addresses as the policy, the proxy and the decision log see them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sbx::core {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static IpAddress v4_from(std::array<std::uint8_t, 4> b) {
        IpAddress a;
        for (int i = 0; i < 4; ++i) {
            a.bytes[static_cast<size_t>(i)] = b[static_cast<size_t>(i)];
        }
        return a;
    }
    static IpAddress v6_from(std::array<std::uint8_t, 16> b) {
        IpAddress a;
        a.v6 = true;
        a.bytes = b;
        return a;
    }
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// The whole text as an address literal: IPv4 dotted decimal (four parts 0-255, no leading
// zeros) or any standard IPv6 text form (with "::" and a dotted IPv4 tail; no brackets,
// no zone). Anything else, surrounding white space included, is none.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Dotted decimal, or RFC 5952 canonical IPv6 (IPv4-mapped written ::ffff:a.b.c.d).
std::string to_string(const IpAddress& a);

}  // namespace sbx::core
