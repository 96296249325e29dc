#include "core/matcher/decision.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "support/ip_literals.hpp"

namespace sbx::net {
namespace {

using test::ip;
using test::texts;

DestinationMatcher matcher(std::vector<std::string> deny, std::vector<std::string> allow,
                           DefaultAction def) {
    auto m = DestinationMatcher::build(deny, allow, def);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : DestinationMatcher{};
}

TEST(Decide, FollowsTheOrderOfChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        DefaultAction def;
        const char* host;
        std::vector<const char*> addrs;
        bool allowed;
        DecisionReason reason;
        const char* rule;  // nullptr: none
    } cases[] = {
        {"deny wins over allow",
         {"*.example.com"},
         {"api.example.com"},
         DefaultAction::Allow,
         "api.example.com",
         {},
         false,
         DecisionReason::DenyList,
         "*.example.com"},
        {"allow rule",
         {},
         {"Example.com"},
         DefaultAction::Deny,
         "EXAMPLE.COM",
         {},
         true,
         DecisionReason::AllowList,
         "example.com"},
        {"allow list overrides a default of allow",
         {},
         {"example.net"},
         DefaultAction::Allow,
         "example.org",
         {},
         false,
         DecisionReason::AllowList,
         nullptr},
        {"deny by network, default allow",
         {"10.0.0.0/8"},
         {},
         DefaultAction::Allow,
         "svc.internal",
         {"192.0.2.1", "10.2.3.4"},
         false,
         DecisionReason::DenyList,
         "10.0.0.0/8"},
        {"unresolved name, default allow",
         {"10.0.0.0/8"},
         {},
         DefaultAction::Allow,
         "svc.internal",
         {},
         true,
         DecisionReason::DefaultAllow,
         nullptr},
        {"empty policy",
         {},
         {},
         DefaultAction::Deny,
         "example.com",
         {"93.184.216.34"},
         false,
         DecisionReason::DefaultDeny,
         nullptr},
        {"deny list alone does not make an allow list",
         {"bad.test"},
         {},
         DefaultAction::Deny,
         "good.test",
         {},
         false,
         DecisionReason::DefaultDeny,
         nullptr},
        {"port never matters",
         {"example.com:8080"},
         {},
         DefaultAction::Allow,
         "example.com:443",
         {},
         false,
         DecisionReason::DenyList,
         "example.com"},
        {"allow by address",
         {},
         {"::1"},
         DefaultAction::Deny,
         "localhost",
         {"127.0.0.1", "::1"},
         true,
         DecisionReason::AllowList,
         "::1"},
        {"bracketed rule becomes a network",
         {"[::1]"},
         {},
         DefaultAction::Allow,
         "[::1]:80",
         {"::1"},
         false,
         DecisionReason::DenyList,
         "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lists pass through validation first, as in the proxy process.
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        for (const auto& e : c.deny) {
            deny.push_back(compile_rule(e)->text);
        }
        for (const auto& e : c.allow) {
            allow.push_back(compile_rule(e)->text);
        }
        DestinationMatcher m = matcher(deny, allow, c.def);
        std::vector<IpAddress> addrs;
        for (const char* a : c.addrs) {
            addrs.push_back(ip(a));
        }
        PolicyDecision d = decide(m, c.host, addrs);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.reason, c.reason);
        if (c.rule == nullptr) {
            EXPECT_FALSE(d.matched_rule.has_value());
        } else {
            EXPECT_EQ(d.matched_rule, c.rule);
        }
    }
}

TEST(Decide, ReasonTextsAndWireNames) {
    struct Case {
        DecisionReason reason;
        const char* wire;
        const char* text;
    } cases[] = {
        {DecisionReason::DenyList, "deny_list", "deny list"},
        {DecisionReason::AllowList, "allow_list", "not on allow list"},
        {DecisionReason::DefaultDeny, "default_deny", "not on allow list"},
        {DecisionReason::DefaultAllow, "default_allow", "allowed by default"},
        {DecisionReason::UnsupportedProtocol, "unsupported_protocol", "unsupported protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(wire_name(c.reason), c.wire);
        EXPECT_EQ(reason_text(c.reason), c.text);
    }
}

TEST(Decide, AMissAllocatesNothing) {
    std::vector<std::string> deny;
    std::vector<std::string> allow;
    for (int i = 0; i < 50; ++i) {
        deny.push_back("blocked" + std::to_string(i) + ".test");
        deny.push_back("*.zone" + std::to_string(i) + ".example-long.test");
        deny.push_back("10." + std::to_string(i) + ".0.0/16");
        deny.push_back("fd00:" + std::to_string(i) + "::/32");
    }
    DestinationMatcher m = matcher(deny, allow, DefaultAction::Allow);
    std::vector<IpAddress> addrs{ip("192.0.2.7"), ip("2001:db8::7"), ip("::ffff:10.0.0.1")};
    const char* hosts[] = {"Www.Example.COM.", "example.com:443", "[2001:db8::7]:443",
                           "\u00DCBER.example", "  spaced.example  "};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        long before = heap::allocations();
        PolicyDecision d = decide(m, host, addrs);
        long after = heap::allocations();
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.reason, DecisionReason::DefaultAllow);
        EXPECT_EQ(after - before, 0);
    }
    // The counter does see allocations: a hit copies the rule text (longer than the
    // small-string buffer) out.
    long before = heap::allocations();
    PolicyDecision hit = decide(m, "a.b.zone7.example-long.test", addrs);
    EXPECT_FALSE(hit.allowed);
    EXPECT_GT(heap::allocations() - before, 0);
}

std::vector<IpAddress> ips(const std::vector<const char*>& list) {
    std::vector<IpAddress> out;
    for (const char* t : list) {
        out.push_back(ip(t));
    }
    return out;
}

TEST(JudgedAddresses, AddTheFormsTheKernelReaches) {
    struct Case {
        std::vector<const char*> given;
        std::vector<std::string> judged;
    } cases[] = {
        {{"192.0.2.1", "2001:db8::1"}, {"192.0.2.1", "2001:db8::1"}},
        {{"::ffff:127.0.0.1"}, {"::ffff:127.0.0.1", "127.0.0.1"}},
        {{"::ffff:7f00:1", "127.0.0.1"}, {"::ffff:127.0.0.1", "127.0.0.1"}},
        {{"0.0.0.0"}, {"0.0.0.0", "127.0.0.1"}},
        {{"0.1.2.3"}, {"0.1.2.3", "127.0.0.1"}},
        {{"::"}, {"::", "::1"}},
        {{"::ffff:0.0.0.0"}, {"::ffff:0.0.0.0", "0.0.0.0", "127.0.0.1"}},
        // Near misses: not mapped, not unspecified.
        {{"::7f00:1", "::fffe:7f00:1", "1.0.0.0", "::2"},
         {"::7f00:1", "::fffe:7f00:1", "1.0.0.0", "::2"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.judged));
        EXPECT_EQ(texts(judged_addresses(ips(c.given))), c.judged);
    }
}

TEST(ConnectForm, IsTheAddressTheKernelConnectsTo) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"::ffff:127.0.0.1", "127.0.0.1"}, {"::ffff:192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "127.0.0.1"},          {"::", "::1"},
        {"::ffff:0.0.0.0", "127.0.0.1"},   {"0.1.2.3", "0.1.2.3"},
        {"127.0.0.1", "127.0.0.1"},        {"::1", "::1"},
        {"::7f00:1", "::7f00:1"},          {"2001:db8::1", "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_string(connect_form(ip(c.in))), c.out);
    }
}

// With deny 127.0.0.0/8, every form that reaches a loopback address is denied by that rule.
TEST(JudgedAddresses, DenyTheFormsOfADeniedAddress) {
    auto m = matcher({"127.0.0.0/8", "::1"}, {}, DefaultAction::Allow);
    for (const char* a : {"::ffff:127.0.0.1", "0.0.0.0", "0.1.2.3", "::", "::ffff:0.0.0.0"}) {
        SCOPED_TRACE(a);
        auto judged = judged_addresses(ips({a}));
        auto d = decide(m, a, judged);
        EXPECT_FALSE(d.allowed);
        EXPECT_EQ(d.reason, DecisionReason::DenyList);
    }
}

TEST(ConnectableAddresses, AnAllowByNetworkRuleOpensOnlyItsAddresses) {
    struct Case {
        const char* name;
        std::vector<std::string> allow;
        DefaultAction def;
        std::vector<const char*> addresses;
        std::vector<std::string> want;
    } cases[] = {
        {"address rule", {"::1"}, DefaultAction::Deny, {"::1", "127.0.0.1"}, {"::1"}},
        {"address rule, other order", {"::1"}, DefaultAction::Deny, {"127.0.0.1", "::1"}, {"::1"}},
        {"network rule",
         {"127.0.0.0/8"},
         DefaultAction::Deny,
         {"::1", "127.0.0.1", "127.0.0.2"},
         {"127.0.0.1", "127.0.0.2"}},
        {"two rules",
         {"::1", "127.0.0.1"},
         DefaultAction::Deny,
         {"::1", "127.0.0.1"},
         {"::1", "127.0.0.1"}},
        {"host rule",
         {"dual.test"},
         DefaultAction::Deny,
         {"::1", "127.0.0.1"},
         {"::1", "127.0.0.1"}},
        {"wildcard rule",
         {"*.test", "::1"},
         DefaultAction::Deny,
         {"::1", "127.0.0.1"},
         {"::1", "127.0.0.1"}},
        {"default allow", {}, DefaultAction::Allow, {"::1", "127.0.0.1"}, {"::1", "127.0.0.1"}},
        {"mapped, rule on the carried address",
         {"127.0.0.1"},
         DefaultAction::Deny,
         {"::ffff:127.0.0.1", "::1"},
         {"127.0.0.1"}},
        {"unspecified, rule on its loopback",
         {"127.0.0.1"},
         DefaultAction::Deny,
         {"0.0.0.0"},
         {"127.0.0.1"}},
        {"duplicates after the connect form",
         {},
         DefaultAction::Allow,
         {"0.0.0.0", "127.0.0.1", "::ffff:127.0.0.1", "::", "::1"},
         {"127.0.0.1", "::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = matcher({}, c.allow, c.def);
        auto given = ips(c.addresses);
        auto d = decide(m, "dual.test", judged_addresses(given));
        ASSERT_TRUE(d.allowed);
        EXPECT_EQ(texts(connectable_addresses(m, "dual.test", given, d)), c.want);
    }
    // A refusal opens nothing.
    auto m = matcher({"::1"}, {}, DefaultAction::Allow);
    auto given = ips({"::1", "127.0.0.1"});
    auto d = decide(m, "dual.test", given);
    EXPECT_TRUE(connectable_addresses(m, "dual.test", given, d).empty());
}

TEST(DenialWithoutAddresses, OnlyWhenNoAddressCouldChangeTheDecision) {
    struct Case {
        const char* name;
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        DefaultAction def;
        const char* host;
        bool decided;  // a denial is known without the addresses
    } cases[] = {
        {"deny by exact name",
         {"evil.test"},
         {"10.0.0.0/8"},
         DefaultAction::Allow,
         "evil.test",
         true},
        {"deny by wildcard, networks elsewhere",
         {"*.evil.test", "10.0.0.0/8"},
         {"192.168.0.0/16"},
         DefaultAction::Allow,
         "a.evil.test",
         true},
        {"name near miss: a network deny rule may still match",
         {"*.evil.test", "10.0.0.0/8"},
         {},
         DefaultAction::Allow,
         "evil.test.example",
         false},
        {"not on a name-only allow list",
         {},
         {"good.test"},
         DefaultAction::Allow,
         "other.test",
         true},
        {"on a name-only allow list", {}, {"good.test"}, DefaultAction::Deny, "good.test", false},
        {"default deny, no rules", {}, {}, DefaultAction::Deny, "any.test", true},
        {"default allow, no rules", {}, {}, DefaultAction::Allow, "any.test", false},
        {"an allow network rule could admit it",
         {},
         {"127.0.0.0/8"},
         DefaultAction::Deny,
         "other.test",
         false},
        {"an address rule is a network rule",
         {},
         {"good.test", "127.0.0.2"},
         DefaultAction::Deny,
         "other.test",
         false},
        {"a deny network rule cannot admit what a name-only allow list leaves out",
         {"169.254.169.254"},
         {"good.test"},
         DefaultAction::Deny,
         "other.test",
         true},
        {"a deny network rule beside default deny",
         {"10.0.0.0/8"},
         {},
         DefaultAction::Deny,
         "any.test",
         true},
        {"near miss: the name is on the allow list, the deny network rule needs the addresses",
         {"169.254.169.254"},
         {"good.test"},
         DefaultAction::Deny,
         "good.test",
         false},
    };
    const std::vector<std::vector<IpAddress>> address_sets = {{},
                                                              ips({"10.1.2.3"}),
                                                              ips({"127.0.0.2", "::1"}),
                                                              ips({"192.168.1.1"}),
                                                              ips({"169.254.169.254"})};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = matcher(c.deny, c.allow, c.def);
        auto early = denial_without_addresses(m, c.host);
        ASSERT_EQ(early.has_value(), c.decided);
        if (!early) {
            continue;
        }
        // A denial whatever the addresses are; the one the addresses would have given, unless
        // a deny rule on addresses would have matched them first.
        for (const auto& addresses : address_sets) {
            auto d = decide(m, c.host, judged_addresses(addresses));
            EXPECT_FALSE(d.allowed);
            if (!find_match(m.deny_rules, "", judged_addresses(addresses))) {
                EXPECT_EQ(d.reason, early->reason);
                EXPECT_EQ(d.matched_rule, early->matched_rule);
            }
        }
    }
}

// The deny rules see the name that answered as well as the name asked for; the allow rules
// need not. Near misses stay allowed.
TEST(DenialOfAnsweredName, DenyRulesSeeTheNameThatAnswered) {
    struct Case {
        const char* name;
        const char* host;
        const char* answered;
        const char* rule;  // the deny rule that matches, or none
    } cases[] = {
        {"search list made it a denied name", "secret", "secret.corp.test", "*.corp.test"},
        {"exact deny rule", "secret", "Secret.Corp.Test.", "*.corp.test"},
        {"dotted name lengthened", "a.b", "a.b.corp.test", "*.corp.test"},
        {"CNAME into a denied zone", "www.example.org", "edge.corp.test", "*.corp.test"},
        {"near miss", "secret", "secret.corp.test.example", nullptr},
        {"suffix without its dot", "secret", "notcorp.test", nullptr},
        {"same name", "intranet", "intranet", nullptr},
        {"no name answered (a literal)", "10.0.0.1", "", nullptr},
        {"an allowed CDN name", "www.example.org", "cdn.example.net", nullptr},
    };
    auto m =
        matcher({"secret.corp.test", "*.corp.test"}, {"www.example.org"}, DefaultAction::Allow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = denial_of_answered_name(m, c.host, c.answered);
        if (c.rule == nullptr) {
            EXPECT_FALSE(d.has_value());
            continue;
        }
        ASSERT_TRUE(d.has_value());
        EXPECT_FALSE(d->allowed);
        EXPECT_EQ(d->reason, DecisionReason::DenyList);
        EXPECT_TRUE(d->matched_rule.has_value());
    }
}

}  // namespace
}  // namespace sbx::net
