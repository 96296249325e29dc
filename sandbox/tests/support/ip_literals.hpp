// Addresses written as text in tests, and back: a literal that does not parse fails the test
// that wrote it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/matcher/ip_address.hpp"

namespace sbx::test {

inline core::IpAddress ip(std::string_view text) {
    auto a = core::parse_ip_literal(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(core::IpAddress{});
}

inline std::vector<std::string> texts(const std::vector<core::IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(core::to_string(a));
    }
    return out;
}

}  // namespace sbx::test
