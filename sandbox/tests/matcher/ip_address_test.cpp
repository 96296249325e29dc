/*
 * Runs a table of texts through the address parser and printer: each accepted text is parsed,
 * printed and compared with its canonical form, and that output is parsed again and must give an
 * equal value. Rejected texts must give an empty result. A second test keeps an IPv4 address and
 * its IPv4-mapped IPv6 form apart as different values.
 */
#include "core/matcher/ip_address.hpp"

#include <gtest/gtest.h>

namespace sbx::core {
namespace {

TEST(IpLiteral, AcceptsStandardFormsAndWritesThemCanonically) {
    struct Case {
        const char* in;
        const char* canonical;  // nullptr: not an address
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"fe80::", "fe80::"},
        // Not addresses.
        {"010.0.0.1", nullptr},
        {"10.0.0", nullptr},
        {"10.0.0.256", nullptr},
        {"10.0.0.1.", nullptr},
        {" 10.0.0.1", nullptr},
        {"1.2.3.4/8", nullptr},
        {"[::1]", nullptr},
        {"fe80::1%eth0", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7::8", nullptr},  // "::" must stand for a group
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1:::2", nullptr},
        {"12345::", nullptr},
        {"::1.2.3.04", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"1.2.3.4::", nullptr},
        {"g::", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = parse_ip_literal(c.in);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(a.has_value());
            continue;
        }
        // This has to stop the test, since the next lines dereference the optional; a failing row
        // therefore also ends the rows after it.
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(to_string(*a), c.canonical);
        // The canonical text reads back as the same address.
        auto again = parse_ip_literal(to_string(*a));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *a);
    }
}

TEST(IpLiteral, FamiliesStayApart) {
    auto v4 = parse_ip_literal("1.2.3.4");
    auto mapped = parse_ip_literal("::ffff:1.2.3.4");
    ASSERT_TRUE(v4 && mapped);
    EXPECT_FALSE(v4->v6);
    EXPECT_TRUE(mapped->v6);
    EXPECT_NE(*v4, *mapped);
}

}  // namespace
}  // namespace sbx::core
