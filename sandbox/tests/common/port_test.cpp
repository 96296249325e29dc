/*
 * Checks parse_port against a table of texts, each paired with either the port it must give or the
 * error it must report.
 */
#include "common/port.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace sbx {
namespace {

// The expected error counts only in rows without a port; the {} in the others is never compared.
TEST(ParsePort, ReadsDecimalPortsAndNamesTheFirstProblem) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
        PortError error;
    };
    // Reading goes from left to right and stops at the first problem. "x70000" fails on its first
    // character, so its size is never judged, while the long run of nines must be reported as too
    // large instead of wrapping round.
    const Case cases[] = {
        {"0", 0, {}},
        {"443", 443, {}},
        {"+80", 80, {}},
        {"00080", 80, {}},
        {"65535", 65535, {}},
        {"", std::nullopt, PortError::Empty},
        {"+", std::nullopt, PortError::SignOnly},
        {"++1", std::nullopt, PortError::InvalidDigit},
        {"-5", std::nullopt, PortError::InvalidDigit},
        {"80 ", std::nullopt, PortError::InvalidDigit},
        {" 80", std::nullopt, PortError::InvalidDigit},
        {"0x10", std::nullopt, PortError::InvalidDigit},
        {"\xd9\xa1", std::nullopt, PortError::InvalidDigit},  // Arabic-Indic one
        {"65536", std::nullopt, PortError::TooLarge},
        {"70000x", std::nullopt, PortError::TooLarge},  // too large before the "x" is seen
        {"x70000", std::nullopt, PortError::InvalidDigit},
        {"99999999999999999999999", std::nullopt, PortError::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto port = parse_port(c.text);
        if (c.port) {
            ASSERT_TRUE(port.ok());
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port.ok());
            EXPECT_EQ(port.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace sbx
