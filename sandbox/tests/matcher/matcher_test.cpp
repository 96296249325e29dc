/*
 * Follows a rule from the text a user writes to a match decision. Single entries are compiled into
 * an exact, wildcard or network rule, lists of entries are sorted into a rule set by kind, and
 * find_match then looks up a host name together with a list of addresses in that set. The result
 * of a lookup is the text of the rule that matched, or nothing. The last test builds the deny and
 * allow sets together and checks which error is reported when both are bad.
 */
#include "core/matcher/matcher.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "support/ip_literals.hpp"

namespace sbx::core {
namespace {

using test::ip;

// Each row gives the messy entry, then what survives scheme, path, port, brackets, link syntax,
// outer spaces, trailing dots and upper case. A colon suffix is dropped only when it is empty or a
// number and no other colon comes before it: example.com:443 loses its port, while example.com:abc
// and a:b:1 stay whole. An address that arrives with a port, brackets or a bad prefix ends as an
// Exact rule here, not as a Network.
TEST(CompileRule, NormalisesHostEntries) {
    struct Case {
        const char* entry;
        RuleKind kind;
        const char* text;
        // The part that is compared with hosts. It equals text for exact rules; for wildcards the
        // leading "*." labels are gone, so *.*.example.com has the key example.com.
        const char* key;
    } cases[] = {
        {"  Example.COM.  ", RuleKind::Exact, "example.com", "example.com"},
        {"https://Example.com:8443/x", RuleKind::Exact, "example.com", "example.com"},
        {"HTTPS://API.Example.com/v1/path", RuleKind::Exact, "api.example.com", "api.example.com"},
        {"example.com:443", RuleKind::Exact, "example.com", "example.com"},
        {"example.com:", RuleKind::Exact, "example.com", "example.com"},
        {"example.com:abc", RuleKind::Exact, "example.com:abc", "example.com:abc"},
        {"a:b:1", RuleKind::Exact, "a:b:1", "a:b:1"},
        {"example.com...", RuleKind::Exact, "example.com", "example.com"},
        {"\u3000Example.com\u00A0", RuleKind::Exact, "example.com", "example.com"},
        {"B\u00DCCHER.de", RuleKind::Exact, "b\u00FCcher.de", "b\u00FCcher.de"},
        {"[example.com](https://example.com)", RuleKind::Exact, "example.com", "example.com"},
        {"[Example.com]", RuleKind::Exact, "example.com", "example.com"},
        {"[example.com]:443", RuleKind::Exact, "example.com", "example.com"},
        {"[example.com] (x)", RuleKind::Exact, "example.com", "example.com"},
        {"[::1]", RuleKind::Exact, "::1", "::1"},
        {"[fe80::]/10", RuleKind::Exact, "fe80::", "fe80::"},
        {"10.0.0.1:8080", RuleKind::Exact, "10.0.0.1", "10.0.0.1"},
        {"10.0.0.0/33", RuleKind::Exact, "10.0.0.0", "10.0.0.0"},
        {"010.0.0.1", RuleKind::Exact, "010.0.0.1", "010.0.0.1"},
        {"*.*.Example.com", RuleKind::Wildcard, "*.*.example.com", "example.com"},
        {"*.example.com.", RuleKind::Wildcard, "*.example.com", "example.com"},
        {"*.[example.com](https://example.com)", RuleKind::Wildcard, "*.example.com",
         "example.com"},
        {"*.ex?mple.com", RuleKind::Wildcard, "*.ex?mple.com", "ex?mple.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto r = compile_rule(c.entry);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->kind, c.kind);
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->key, c.key);
    }
}

TEST(CompileRule, ReadsNetworks) {
    struct Case {
        const char* entry;
        const char* address;
        unsigned prefix;
        const char* text;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0", 8, "10.0.0.0/8"},
        {"10.1.2.3/8", "10.1.2.3", 8, "10.1.2.3/8"},  // host bits kept as written
        {"10.0.0.0/255.0.0.0", "10.0.0.0", 8, "10.0.0.0/255.0.0.0"},
        {"10.0.0.0/255.255.255.255", "10.0.0.0", 32, "10.0.0.0/255.255.255.255"},
        {"0.0.0.0/0.0.0.0", "0.0.0.0", 0, "0.0.0.0/0.0.0.0"},
        {"0.0.0.0/0", "0.0.0.0", 0, "0.0.0.0/0"},
        {" 192.168.1.7 ", "192.168.1.7", 32, "192.168.1.7"},
        {"::1", "::1", 128, "::1"},
        {"fe80::/10", "fe80::", 10, "fe80::/10"},
        {"::/0", "::", 0, "::/0"},
        {"2001:db8::/128", "2001:db8::", 128, "2001:db8::/128"},
        {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0", 104, "::ffff:10.0.0.0/104"},
        {"[10.0.0.1](http://x)", "10.0.0.1", 32, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto r = compile_rule(c.entry);
        ASSERT_TRUE(r.ok()) << r.error();
        // Stops here on another kind, because the network fields below are only of interest for a
        // Network rule.
        ASSERT_EQ(r->kind, RuleKind::Network);
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->network.address, ip(c.address));
        EXPECT_EQ(r->network.prefix, c.prefix);
    }
}

TEST(CompileRule, RejectsNonContiguousOrForeignMasks) {
    // Neither is a network; each falls through to the host form and the "/" cuts it.
    for (const char* entry :
         {"10.0.0.0/255.0.255.0", "10.0.0.0/0.255.255.255", "10.0.0.0/255.0.0.01",
          "::/ffff::", "10.0.0.0/8/8", "::1/129", "10.0.0.0/-1", "10.0.0.0/+8"}) {
        SCOPED_TRACE(entry);
        auto r = compile_rule(entry);
        // A bad mask is not reported as an error. The entry still compiles, as a rule for the part
        // before the slash.
        ASSERT_TRUE(r.ok());
        EXPECT_NE(r->kind, RuleKind::Network);
    }
}

// The message tells how far an entry got. Nothing left after trimming or unwrapping a link is an
// empty pattern; nothing left after cutting scheme, path, port and dots is an empty domain
// pattern. A star in the text behind "*." is invalid, and wildcards of another shape are
// unsupported. A question mark is refused in exa?ple.com, yet *.ex?mple.com compiles in the table
// above.
TEST(CompileRule, ReportsErrors) {
    struct Case {
        const char* entry;
        const char* error;
    } cases[] = {
        {"", "empty pattern"},
        {" \t\u3000", "empty pattern"},
        {"[](x)", "empty pattern"},
        {" [ ](x)", "empty pattern"},
        {"https://", "empty domain pattern"},
        {"/path", "empty domain pattern"},
        {"..", "empty domain pattern"},
        {"[]", "empty domain pattern"},
        {":443", "empty domain pattern"},
        {"*.*.", "invalid wildcard pattern"},
        {"*.a*b.com", "invalid wildcard pattern"},
        {"*.*", "invalid wildcard pattern"},
        {"*", "unsupported wildcard pattern"},
        {"*.", "unsupported wildcard pattern"},
        {"**.example.com", "unsupported wildcard pattern"},
        {"a*.example.com", "unsupported wildcard pattern"},
        {"exa?ple.com", "unsupported wildcard pattern"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto r = compile_rule(c.entry);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

// Two entries of each kind are interleaved, so the checks show both the sorting and that each list
// keeps the order of the input. The bare ::1 lands among the networks as a full-length prefix.
TEST(BuildRuleSet, SortsByKindKeepingOrderAndStopsAtTheFirstError) {
    auto set = build_rule_set({"b.com", "10.0.0.0/8", "*.a.com", "a.com", "::1", "*.b.com"});
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set->exact.size(), 2u);
    EXPECT_EQ(set->exact[0].text, "b.com");
    EXPECT_EQ(set->exact[1].text, "a.com");
    ASSERT_EQ(set->wildcard.size(), 2u);
    EXPECT_EQ(set->wildcard[0].key, "a.com");
    EXPECT_EQ(set->wildcard[1].text, "*.b.com");
    ASSERT_EQ(set->networks.size(), 2u);
    EXPECT_EQ(set->networks[0].text, "10.0.0.0/8");
    EXPECT_EQ(set->networks[1].text, "::1");

    // The empty entry would fail with "empty pattern", so getting the wildcard message proves that
    // the earlier "*" ended the build.
    auto bad = build_rule_set({"ok.com", "*", ""});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unsupported wildcard pattern");
}

// Builds a set for tests that expect valid entries. ASSERT_TRUE cannot be used in a function that
// returns a value, so a failure is recorded and an empty set is returned, which lets the caller
// run on without reading a missing value.
RuleSet rules(const std::vector<std::string>& entries) {
    auto set = build_rule_set(entries);
    EXPECT_TRUE(set.ok());
    return set.ok() ? std::move(set).value() : RuleSet{};
}

TEST(FindMatch, NormalisesTheHost) {
    RuleSet set = rules({"example.com"});
    struct Case {
        const char* host;
        bool match;
    } cases[] = {
        {"example.com", true},
        {"EXAMPLE.com.", true},
        {"  Example.Com  ", true},
        {"example.com:443", true},
        {"example.com:", true},
        {"[example.com]:443", true},
        {"[example.com", false},
        {"example.com.:443", false},  // the dot stays in front of the
                                      // port
        {"example.com:https", false},
        {"example.com :443", false},  // nothing is trimmed after the
                                      // port goes
        {"example.co", false},
        {"www.example.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto m = find_match(set, c.host, {});
        EXPECT_EQ(m.has_value(), c.match);
        // The check above does not stop the test, so an unexpected miss must not be dereferenced.
        // The match is the rule's text, whatever spelling the host had.
        if (m) {
            EXPECT_EQ(*m, "example.com");
        }
    }
}

// The key has to be the whole host or follow a dot in it. a.example.com ends in ".example.com" and
// matches; badexample.com ends in the same letters without the dot and does not. An empty label
// before the dot is accepted.
TEST(FindMatch, WildcardsMatchTheDomainAndEveryDepthBelow) {
    RuleSet set = rules({"*.example.com"});
    struct Case {
        const char* host;
        bool match;
    } cases[] = {
        {"example.com", true},    {"a.example.com", true},   {"a.b.example.com", true},
        {"A.Example.COM.", true}, {"badexample.com", false}, {"example.com.evil", false},
        {"xexample.com", false},  {".example.com", true},    {"com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(find_match(set, c.host, {}).has_value(), c.match);
    }
    // Several "*." collapse to the same suffix.
    EXPECT_EQ(find_match(rules({"*.*.example.com"}), "example.com", {}), "*.*.example.com");
}

// The rules are listed in the reverse of their precedence, so list order cannot explain the
// results. The address lies in the network in all three lookups, yet the network is reported only
// once no name rule fits.
TEST(FindMatch, OrderIsExactThenWildcardThenNetworks) {
    RuleSet set = rules({"10.0.0.0/8", "*.example.com", "api.example.com"});
    std::vector<IpAddress> addrs{ip("10.1.1.1")};
    EXPECT_EQ(find_match(set, "api.example.com", addrs), "api.example.com");
    EXPECT_EQ(find_match(set, "www.example.com", addrs), "*.example.com");
    EXPECT_EQ(find_match(set, "other.test", addrs), "10.0.0.0/8");

    // Between wildcards the first one listed wins, even when a later one is more specific.
    RuleSet two = rules({"*.com", "*.example.com"});
    EXPECT_EQ(find_match(two, "a.example.com", {}), "*.com");
}

TEST(FindMatch, NetworksMatchByAddressOrderThenRuleOrder) {
    RuleSet set = rules({"192.168.0.0/16", "10.0.0.0/8"});
    std::vector<IpAddress> addrs{ip("10.2.3.4"), ip("192.168.1.1")};
    EXPECT_EQ(find_match(set, "host", addrs), "10.0.0.0/8");
    std::vector<IpAddress> reversed{ip("192.168.1.1"), ip("10.2.3.4")};
    EXPECT_EQ(find_match(set, "host", reversed), "192.168.0.0/16");
}

TEST(FindMatch, NetworkContainment) {
    struct Case {
        const char* rule;
        const char* address;
        bool match;
    } cases[] = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"10.0.0.0/255.0.0.0", "10.9.9.9", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/33", "10.0.0.0", true},  // recompiled as the single address
        {"10.0.0.0/33", "10.0.0.1", false},
        {"192.168.1.0/23", "192.168.0.255", true},
        {"192.168.1.0/23", "192.168.2.0", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},  // families never mix
        {"::/0", "1.2.3.4", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", false},
        {"::ffff:10.0.0.0/104", "10.1.2.3", false},
        {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"[fe80::]/10", "fe80::", true},  // the prefix is lost at validation
        {"[fe80::]/10", "fe80::1", false},
        {"[::1]", "::1", true},
        {"::1", "::2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " " + c.address);
        // Rules are compiled twice in the product: once at validation, then from the
        // normalised text. Matching sees the second.
        auto first = compile_rule(c.rule);
        ASSERT_TRUE(first.ok());
        // This second pass can change the kind: "[::1]" is first an Exact rule with the text ::1,
        // and that text then compiles to a /128 network, which is why an address can match it.
        RuleSet set = rules({first->text});
        std::vector<IpAddress> addrs{ip(c.address)};
        // No rule in the table fits this host name, so a match can come only from the address.
        EXPECT_EQ(find_match(set, "name.test", addrs).has_value(), c.match);
    }
}

// find_match does not turn the host text into an address. A caller that holds an address literal
// has to put it in the list as well for network rules to apply.
TEST(FindMatch, AddressLiteralHostsMatchOnlyThroughTheAddressList) {
    RuleSet set = rules({"10.0.0.0/8"});
    EXPECT_FALSE(find_match(set, "10.1.2.3", {}).has_value());
    std::vector<IpAddress> addrs{ip("10.1.2.3")};
    EXPECT_EQ(find_match(set, "internal.example", addrs), "10.0.0.0/8");
}

TEST(FindMatch, EmptyInputsMatchNothing) {
    EXPECT_FALSE(find_match(RuleSet{}, "example.com", {}).has_value());
    std::vector<IpAddress> addrs{ip("::1")};
    EXPECT_FALSE(find_match(rules({"example.com"}), "", addrs).has_value());
}

// Eight labels of 70 characters, the seven dots between them and the 12-character ending make 579
// characters. The labels exceed the 63 characters DNS allows, so this also shows that matching
// does not enforce that limit.
TEST(FindMatch, LongHostsAreStillLowerCased) {
    std::string label(70, 'A');
    std::string host = label + "." + label + "." + label + "." + label + "." + label + "." + label +
                       "." + label + "." + label + ".Example.COM";
    ASSERT_GT(host.size(), 512u);
    EXPECT_EQ(find_match(rules({"*.example.com"}), host, {}), "*.example.com");
}

// The deny list is the first argument. Both lists are bad in the first call and the deny error
// comes back; the second call empties the deny list to show that the allow error is reported too.
TEST(DestinationMatcher, BuildReportsDenyErrorsFirst) {
    auto m = DestinationMatcher::build({""}, {"*"}, DefaultAction::Deny);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "empty pattern");
    auto a = DestinationMatcher::build({}, {"*"}, DefaultAction::Deny);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "unsupported wildcard pattern");

    auto ok = DestinationMatcher::build({"a.com"}, {}, DefaultAction::Allow);
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(ok->default_deny);
    EXPECT_FALSE(ok->allow_list_present);
    EXPECT_EQ(ok->deny_rules.exact.size(), 1u);
}

}  // namespace
}  // namespace sbx::core
