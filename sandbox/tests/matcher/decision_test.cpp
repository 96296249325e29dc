/*
 * Tests the policy decision for a destination: a matcher built from deny rules, allow rules and a
 * default is asked about a host name and its resolved addresses. judged_addresses first adds the
 * other forms an address stands for, decide searches the rules, and judge joins both steps and
 * names the addresses that may be opened. The shortcuts denial_without_addresses and
 * judge_without_lookup may give a denial only where no address could lift it. The cases sit in
 * tables, and each row puts a label in the failure trace, so a failed check can be traced to its
 * row.
 */
#include "core/matcher/decision.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "alloc_counter.hpp"
#include "support/ip_literals.hpp"

namespace sbx::core {
namespace {

using test::ip;
using test::texts;

// A rule that build refuses fails the test through EXPECT_TRUE, and the empty matcher returned
// then lets the caller run on without reading a value that is not there. An ASSERT macro would not
// compile here, because it returns nothing from a function that must return a matcher.
DestinationMatcher matcher(std::vector<std::string> deny, std::vector<std::string> allow,
                           DefaultAction def) {
    auto m = DestinationMatcher::build(deny, allow, def);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(m).value() : DestinationMatcher{};
}

// The rows pin the order: deny rules, then allow rules, then the default. An allow list with
// entries settles the matter before the default is reached: with allow example.net and a default
// of allow, example.org is refused with reason AllowList and no rule. Only with an empty allow
// list does the default answer, as DefaultAllow or DefaultDeny.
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
            // The result is dereferenced without a check, so an entry added to the table must be a
            // rule that compile_rule accepts. The matcher gets the text of the compiled rule, and
            // the rows expect the normal form back: example.com for both Example.com and
            // example.com:8080, and ::1 for [::1].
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
        // The addresses go in exactly as listed, without judged_addresses, so these rows cover the
        // rule search alone.
        PolicyDecision d = decide(m, c.host, addrs);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.reason, c.reason);
        // A null pointer cannot be compared as text, so a row without a rule checks for an empty
        // optional instead. In the other branch an empty optional is unequal to the expected text
        // and fails as well.
        if (c.rule == nullptr) {
            EXPECT_FALSE(d.matched_rule.has_value());
        } else {
            EXPECT_EQ(d.matched_rule, c.rule);
        }
    }
}

// AllowList and DefaultDeny share the text "not on allow list", so only the wire name tells these
// two apart. Code that has to distinguish them must use the wire name.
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

// A decision that matches no rule must not touch the heap, even with many rules. The 50 rounds add
// 200 deny rules of four kinds: exact name, wildcard, IPv4 network and IPv6 network. The allow
// list stays empty and the default is allow, so a host that misses them all ends at DefaultAllow.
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
    // The spellings give the host handling something to do: capitals with a trailing dot, a port,
    // brackets with a port, a letter outside ASCII, and surrounding spaces. None of them may cost
    // a heap copy.
    const char* hosts[] = {"Www.Example.COM.", "example.com:443", "[2001:db8::7]:443",
                           "\u00DCBER.example", "  spaced.example  "};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        long before = heap::allocations();
        PolicyDecision d = decide(m, host, addrs);
        // Read before the checks, just as the first reading comes after the trace is set up. The
        // difference then covers decide alone and not what the test macros may allocate.
        long after = heap::allocations();
        EXPECT_TRUE(d.allowed);
        EXPECT_EQ(d.reason, DecisionReason::DefaultAllow);
        EXPECT_EQ(after - before, 0);
    }
    // The counter does see allocations: a hit copies the rule text (longer than the
    // small-string buffer) out.
    long before = heap::allocations();
    // The name sits two labels below zone7.example-long.test and the wildcard still covers it. The
    // rule text copied into the decision is "*.zone7.example-long.test", 25 characters.
    PolicyDecision hit = decide(m, "a.b.zone7.example-long.test", addrs);
    EXPECT_FALSE(hit.allowed);
    EXPECT_GT(heap::allocations() - before, 0);
}

// Keeps the order and the duplicates of the list. Both matter to the callers: the order can decide
// which rule is named, and some rows test that repeats are dropped later on.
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
        // The comparison is on text and in order. It also fixes the spelling: ::ffff:7f00:1 must
        // print as ::ffff:127.0.0.1.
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

TEST(JudgeTargets, AnAllowByNetworkRuleOpensOnlyItsAddresses) {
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
        // judge takes the addresses as resolved and expands them itself. The host is the same in
        // each row, so dual.test and *.test match by name, while the address rules have only the
        // addresses to go by.
        Judgement j = judge(m, "dual.test", given, "");
        // A refusal carries no targets, so comparing them after one would only hide the real
        // failure.
        ASSERT_TRUE(j.decision.allowed);
        EXPECT_EQ(texts(j.targets), c.want);
    }
    // A refusal opens nothing.
    auto m = matcher({"::1"}, {}, DefaultAction::Allow);
    EXPECT_TRUE(judge(m, "dual.test", ips({"::1", "127.0.0.1"}), "").targets.empty());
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
        // Both directions count: a missing denial costs a needless lookup, but a denial given too
        // early would refuse a host that its addresses could still admit.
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
        // A row without a rule ends here, since the checks below dereference the denial.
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

// The one judging call: decision, what allowed, the addresses judged and the targets, each
// against decide, which searches the lists in the same order rule by rule.
TEST(Judge, DecidesRecordsAndNamesTargets) {
    using A = AllowedBy;
    // Each row gives the input of one judge call and the whole expected Judgement, so a change in
    // any one part of the result shows up by itself.
    struct Case {
        const char* name;
        std::vector<std::string> deny;
        std::vector<std::string> allow;
        DefaultAction def;
        const char* host;
        std::vector<const char*> resolved;
        const char* answered;
        bool allowed;
        DecisionReason reason;
        const char* rule;  // nullptr: none
        AllowedBy by;
        // Filled on a refusal too, even when a name rule has already decided, so the result still
        // shows which addresses were considered.
        std::vector<std::string> judged;
        std::vector<std::string> targets;
    } cases[] = {
        {"deny name rule, addresses still judged",
         {"*.evil.test"},
         {"a.evil.test"},
         DefaultAction::Allow,
         "A.Evil.Test.",
         {"192.0.2.1", "::ffff:10.0.0.1"},
         "",
         false,
         DecisionReason::DenyList,
         "*.evil.test",
         A::Nothing,
         {"192.0.2.1", "::ffff:10.0.0.1", "10.0.0.1"},
         {}},
        {"deny network rule on a carried address",
         {"10.0.0.0/8"},
         {"good.test"},
         DefaultAction::Allow,
         "good.test",
         {"::ffff:10.0.0.1"},
         "",
         false,
         DecisionReason::DenyList,
         "10.0.0.0/8",
         A::Nothing,
         {"::ffff:10.0.0.1", "10.0.0.1"},
         {}},
        {"near miss: the deny network leaves the address out",
         {"10.0.0.0/8"},
         {"good.test"},
         DefaultAction::Deny,
         "good.test",
         {"11.0.0.1"},
         "",
         true,
         DecisionReason::AllowList,
         "good.test",
         A::HostRule,
         {"11.0.0.1"},
         {"11.0.0.1"}},
        {"allow host rule opens every address",
         {},
         {"*.good.test", "192.0.2.0/24"},
         DefaultAction::Deny,
         "www.good.test:443",
         {"198.51.100.1", "0.0.0.0"},
         "",
         true,
         DecisionReason::AllowList,
         "*.good.test",
         A::HostRule,
         {"198.51.100.1", "0.0.0.0", "127.0.0.1"},
         {"198.51.100.1", "127.0.0.1"}},
        {"allow network rule: first judged address decides, only its kin open",
         {},
         {"127.0.0.0/8", "192.0.2.0/24"},
         DefaultAction::Deny,
         "mixed.test",
         {"198.51.100.1", "192.0.2.9", "::ffff:127.0.0.5"},
         "",
         true,
         DecisionReason::AllowList,
         "192.0.2.0/24",
         A::NetworkRule,
         {"198.51.100.1", "192.0.2.9", "::ffff:127.0.0.5", "127.0.0.5"},
         {"192.0.2.9", "127.0.0.5"}},
        {"allow network rule: the first rule containing the address is named",
         {},
         {"192.0.2.0/24", "192.0.2.9"},
         DefaultAction::Deny,
         "one.test",
         {"192.0.2.9"},
         "",
         true,
         DecisionReason::AllowList,
         "192.0.2.0/24",
         A::NetworkRule,
         {"192.0.2.9"},
         {"192.0.2.9"}},
        {"near miss: no allow rule contains an address",
         {},
         {"192.0.2.0/24"},
         DefaultAction::Allow,
         "other.test",
         {"192.0.3.1"},
         "",
         false,
         DecisionReason::AllowList,
         nullptr,
         A::Nothing,
         {"192.0.3.1"},
         {}},
        {"default allow opens every address once",
         {},
         {},
         DefaultAction::Allow,
         "any.test",
         {"::", "::1", "::ffff:192.0.2.1", "192.0.2.1"},
         "",
         true,
         DecisionReason::DefaultAllow,
         nullptr,
         A::Default,
         {"::", "::1", "::ffff:192.0.2.1", "192.0.2.1"},
         {"::1", "192.0.2.1"}},
        {"default deny",
         {},
         {},
         DefaultAction::Deny,
         "any.test",
         {"192.0.2.1"},
         "",
         false,
         DecisionReason::DefaultDeny,
         nullptr,
         A::Nothing,
         {"192.0.2.1"},
         {}},
        {"the name that answered is denied",
         {"*.corp.test"},
         {"www.example.org"},
         DefaultAction::Deny,
         "www.example.org",
         {"192.0.2.1"},
         "edge.corp.test",
         false,
         DecisionReason::DenyList,
         "*.corp.test",
         A::Nothing,
         {"192.0.2.1"},
         {}},
        {"near miss: an allowed CDN name answered",
         {"*.corp.test"},
         {"www.example.org"},
         DefaultAction::Deny,
         "www.example.org",
         {"192.0.2.1"},
         "edge.corp.test.cdn.example",
         true,
         DecisionReason::AllowList,
         "www.example.org",
         A::HostRule,
         {"192.0.2.1"},
         {"192.0.2.1"}},
        {"no addresses: allowed, nothing to open",
         {},
         {"good.test"},
         DefaultAction::Deny,
         "good.test",
         {},
         "",
         true,
         DecisionReason::AllowList,
         "good.test",
         A::HostRule,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = matcher(c.deny, c.allow, c.def);
        const std::vector<IpAddress> resolved = ips(c.resolved);
        Judgement j = judge(m, c.host, resolved, c.answered);
        EXPECT_EQ(j.decision.allowed, c.allowed);
        EXPECT_EQ(j.decision.reason, c.reason);
        // The null pointer is turned into an empty optional first, as a string must not be built
        // from it.
        EXPECT_EQ(j.decision.matched_rule,
                  c.rule ? std::optional<std::string>(c.rule) : std::nullopt);
        EXPECT_EQ(j.allowed_by, c.by);
        EXPECT_EQ(texts(j.addresses), c.judged);
        EXPECT_EQ(texts(j.targets), c.targets);
        if (c.answered[0] == '\0') {
            PolicyDecision d = decide(m, c.host, j.addresses);
            EXPECT_EQ(d.allowed, j.decision.allowed);
            EXPECT_EQ(d.reason, j.decision.reason);
            EXPECT_EQ(d.matched_rule, j.decision.matched_rule);
        }
    }
}

// Judging before a lookup takes three things: the switch is on, the host is a name and not an
// address literal, and its denial is already certain. In all other rows the call returns nothing,
// which leaves the decision to the path with addresses.
TEST(JudgeWithoutLookup, OnlyWhenLookupsAreSkippedAndCannotMatter) {
    struct Case {
        const char* name;
        bool skip;
        const char* host;
        bool judged;
    } cases[] = {
        {"skipping, a denied name", true, "evil.test", true},
        {"not skipping: looked up all the same", false, "evil.test", false},
        {"near miss: an address literal is judged by its address", true, "10.0.0.1", false},
        {"near miss: an IPv6 literal too", true, "::1", false},
        {"skipping, an allowed name needs its addresses", true, "good.test", false},
    };
    // Both literals are on the deny list themselves, and the call must still return nothing for
    // them. good.test is on the allow list, so its addresses are needed before anything can be
    // opened.
    auto m = matcher({"evil.test", "10.0.0.1", "::1"}, {"good.test"}, DefaultAction::Deny);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The matcher is shared by the rows, so the switch is set anew in each one and no row
        // depends on the one before.
        m.skip_lookups_that_cannot_matter = c.skip;
        auto j = judge_without_lookup(m, c.host);
        ASSERT_EQ(j.has_value(), c.judged);
        if (j) {
            EXPECT_FALSE(j->decision.allowed);
            EXPECT_EQ(j->decision.reason, DecisionReason::DenyList);
            EXPECT_EQ(j->decision.matched_rule, std::optional<std::string>("evil.test"));
            EXPECT_EQ(j->allowed_by, AllowedBy::Nothing);
            // No lookup took place, so there are no addresses to record, and a refusal has no
            // targets. Callers get an otherwise complete Judgement and can treat it like one from
            // judge.
            EXPECT_TRUE(j->addresses.empty());
            EXPECT_TRUE(j->targets.empty());
        }
    }
}

}  // namespace
}  // namespace sbx::core
