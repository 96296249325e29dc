// Addresses written as text in tests, and back: a literal that does not parse fails the test
// that wrote it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/matcher/ip_address.hpp"

namespace sbx::net::test {

inline IpAddress ip(std::string_view text) {
    auto a = parse_ip_literal(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddress{});
}

inline std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(to_string(a));
    }
    return out;
}

}  // namespace sbx::net::test
