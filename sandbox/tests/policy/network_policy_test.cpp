/*
 * Checks how a JSON policy text becomes a policy whose allow and deny lists are already
 * normalised. A failure is of one of two kinds: a parse error for text of the wrong syntax or
 * shape, shown with its position, or a validation error for a well-formed policy with an
 * unsupported version or a bad rule. The accepted forms include arrays read by position as well as
 * objects. The last test passes the normalised lists on to the matcher, which compiles them a
 * second time.
 */
#include "core/policy/network_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sbx::core {
namespace {

using Strings = std::vector<std::string>;

// Missing keys take their defaults, so nothing is allowed unless the text says so. Whitespace
// around the document is accepted, whereas other trailing text is a parse error.
TEST(NetworkPolicy, EmptyObjectIsTheStrictestPolicy) {
    auto p = parse_network_policy(" \n{}\t");
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->version, 1u);
    EXPECT_EQ(p->default_action, DefaultAction::Deny);
    EXPECT_TRUE(p->allow.empty());
    EXPECT_TRUE(p->deny.empty());
    EXPECT_FALSE(p->logging.decision_log_path.has_value());
    EXPECT_EQ(p->logging.log_format, LogFormat::Jsonl);
}

// An unknown key is skipped whatever its value holds, here a nested object. The lists keep the
// order of the input and store each rule's text, not its key or prefix, so the star and the dotted
// mask remain.
TEST(NetworkPolicy, ReadsEveryKeyAndNormalisesTheLists) {
    auto p = parse_network_policy(R"json({
        "version": 1,
        "default": "allow",
        "allow": ["HTTPS://API.Example.com/v1/x", "[docs.rs](https://docs.rs)", "[::1]"],
        "deny": ["  *.Tracker.NET. ", "10.0.0.0/255.0.0.0"],
        "logging": {"decisionLogPath": "C:\\logs\\d.jsonl", "logFormat": "jsonl"},
        "comment": {"anything": [1, 2]}
    })json");
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->default_action, DefaultAction::Allow);
    EXPECT_EQ(p->allow, (Strings{"api.example.com", "docs.rs", "::1"}));
    EXPECT_EQ(p->deny, (Strings{"*.tracker.net", "10.0.0.0/255.0.0.0"}));
    // The raw string hands both backslashes to the JSON reader, which turns each pair into one;
    // the literal here is escaped for C++ and means the same path.
    EXPECT_EQ(p->logging.decision_log_path, "C:\\logs\\d.jsonl");
}

// An array fills the fields in the order version, default, allow, deny, logging, and a short one
// leaves the rest at their defaults. The logging array works the same way with path and format. An
// enum value may also be an object with one key and a null value. Repeating an unknown key is
// harmless, while a repeated known key is refused in the next test.
TEST(NetworkPolicy, AcceptsTheAlternativeForms) {
    struct Case {
        const char* json;
        DefaultAction def;
        Strings allow;
        Strings deny;
        // Empty both when the path is missing and when it is given as null.
        std::optional<std::string> path;
    } cases[] = {
        {R"([1, "allow", ["a.com"], ["b.com"], ["/tmp/x.log", "jsonl"]])",
         DefaultAction::Allow,
         {"a.com"},
         {"b.com"},
         "/tmp/x.log"},
        {R"([1, "allow"])", DefaultAction::Allow, {}, {}, std::nullopt},
        {R"([])", DefaultAction::Deny, {}, {}, std::nullopt},
        {R"({"default": {"allow": null}})", DefaultAction::Allow, {}, {}, std::nullopt},
        {R"({"logging": {"logFormat": {"jsonl": null}, "decisionLogPath": null}})",
         DefaultAction::Deny,
         {},
         {},
         std::nullopt},
        {R"({"logging": ["p"]})", DefaultAction::Deny, {}, {}, "p"},
        {R"({"logging": []})", DefaultAction::Deny, {}, {}, std::nullopt},
        {R"({"version": 1, "extra": 1, "extra": 2})", DefaultAction::Deny, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto p = parse_network_policy(c.json);
        ASSERT_TRUE(p.ok()) << p.error().display();
        EXPECT_EQ(p->default_action, c.def);
        EXPECT_EQ(p->allow, c.allow);
        EXPECT_EQ(p->deny, c.deny);
        EXPECT_EQ(p->logging.decision_log_path, c.path);
    }
}

// Types are strict, with no conversion from "1" or 1.0 to a version. Null is not the same as
// leaving a key out: it is refused for version, default, the lists and logging, and accepted for
// decisionLogPath. Arrays with more elements than there are fields fail too.
TEST(NetworkPolicy, ParseErrors) {
    const char* cases[] = {
        "",
        "{",
        "{} x",
        "null",
        "\"policy\"",
        R"({"version": 1.0})",
        R"({"version": "1"})",
        R"({"version": -1})",
        R"({"version": 4294967296})",
        R"({"version": null})",
        R"({"default": "Allow"})",
        R"({"default": "block"})",
        R"({"default": {"allow": 1}})",
        R"({"default": {"allow": null, "deny": null}})",
        R"({"default": {}})",
        R"({"default": null})",
        R"({"allow": null})",
        R"({"deny": "a.com"})",
        R"({"allow": ["a.com", 1]})",
        R"({"allow": [null]})",
        R"({"logging": null})",
        R"({"logging": {"logFormat": "json"}})",
        R"({"logging": {"decisionLogPath": 5}})",
        R"({"logging": ["p", "jsonl", 3]})",
        R"({"version": 1, "version": 1})",
        R"({"allow": [], "allow": []})",
        R"({"logging": {"decisionLogPath": null, "decisionLogPath": null}})",
        R"([1, "deny", [], [], {}, 6])",
        R"([1, "deny", null])",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        auto p = parse_network_policy(json);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind, PolicyError::Kind::Parse);
        std::string shown = p.error().display();
        EXPECT_TRUE(shown.starts_with("policy parse error (")) << shown;
        EXPECT_TRUE(shown.ends_with(")")) << shown;
        // Only the word is checked, since the position differs from row to row.
        EXPECT_NE(shown.find("line"), std::string::npos) << shown;
    }
}

// Looks for a fragment of the message, so that the surrounding wording and position stay free to
// differ.
TEST(NetworkPolicy, ParseErrorsNameTheProblem) {
    struct Case {
        const char* json;
        const char* part;
    } cases[] = {
        {R"({"version": 1, "version": 1})", "duplicate field `version`"},
        {R"({"version": 4294967296})", "4294967296"},
        {R"({"version": 1.0})", "floating point"},
        // Beyond 64 bits: refused as the integer written, not as a rounded double.
        {R"({"version": 123456789012345678901234567890})",
         "invalid value: integer `123456789012345678901234567890`, expected u32"},
        {R"({"version": -9223372036854775809})",
         "invalid value: integer `-9223372036854775809`, expected u32"},
        {R"({"default": "block"})", "unknown variant `block`"},
        {R"({"allow": null})", "invalid type: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto p = parse_network_policy(c.json);
        ASSERT_FALSE(p.ok());
        EXPECT_NE(p.error().message.find(c.part), std::string::npos) << p.error().message;
    }
}

// The order of checks is fixed: version, then deny, then allow, whatever the order of keys in the
// text. Version 0 hides the empty deny entry, and a bad deny entry is reported even where a bad
// allow entry is written first. 4294967295 still fits 32 bits and fails here, while 4294967296 is
// already a parse error.
TEST(NetworkPolicy, ValidationErrors) {
    struct Case {
        const char* json;
        const char* shown;
    } cases[] = {
        {R"({"version": 2})", "policy validation error (unsupported policy version 2)"},
        {R"({"version": 0, "deny": [""]})",
         "policy validation error (unsupported policy version 0)"},
        {R"({"version": 4294967295})",
         "policy validation error (unsupported policy version 4294967295)"},
        {R"({"deny": [""], "allow": ["*"]})",
         "policy validation error (deny invalid: empty pattern)"},
        {R"({"allow": ["*"]})",
         "policy validation error (allow invalid: unsupported wildcard pattern)"},
        {R"({"allow": ["ok.com", "https://"]})",
         "policy validation error (allow invalid: empty domain pattern)"},
        {R"({"deny": ["*.a*b.com"]})",
         "policy validation error (deny invalid: invalid wildcard pattern)"},
        {R"({"allow": ["*."], "deny": ["ok.com", "   "]})",
         "policy validation error (deny invalid: empty pattern)"},
        // Entries whose normalised text no longer compiles: the proxy recompiles the
        // normalised lists, so validation refuses them with the recompile's error.
        {R"({"deny": [":2./"]})", "policy validation error (deny invalid: empty domain pattern)"},
        {R"({"allow": ["[:7.]"]})",
         "policy validation error (allow invalid: empty domain pattern)"},
        {R"({"allow": ["*.:2."]})",
         "policy validation error (allow invalid: unsupported wildcard pattern)"},
        {R"({"deny": ["]:// [](x"]})", "policy validation error (deny invalid: empty pattern)"},
        {R"({"allow": ["ok.com", "[:]/10"]})",
         "policy validation error (allow invalid: empty domain pattern)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto p = parse_network_policy(c.json);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind, PolicyError::Kind::Validation);
        // The whole text is compared, including the name of the list that failed. For the entry
        // ":2./" the first compile drops the slash and the trailing dot and leaves ":2"; compiled
        // again, that is a bare port with no domain before it, as ":443" is.
        EXPECT_EQ(p.error().display(), c.shown);
    }
}

// Both allow entries lose their decoration and become plain addresses. The deny entry loses its
// /10 along with the brackets, so it stands for the single address fe80:: and not for the whole
// range.
TEST(NetworkPolicy, NormalisedListsBuildTheMatcherTheyDescribe) {
    auto p =
        parse_network_policy(R"({"allow": ["[::1]", "10.0.0.1:8080"], "deny": ["[fe80::]/10"]})");
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->allow, (Strings{"::1", "10.0.0.1"}));
    EXPECT_EQ(p->deny, (Strings{"fe80::"}));
    // Deny goes first here. Both arguments are lists of strings, so exchanging them would compile
    // and reverse the policy.
    auto m = DestinationMatcher::build(p->deny, p->allow, p->default_action);
    ASSERT_TRUE(m.ok()) << m.error();
    // Exact at validation, networks in the matcher.
    EXPECT_EQ(m->allow_rules.networks.size(), 2u);
    EXPECT_EQ(m->deny_rules.networks.size(), 1u);
    EXPECT_TRUE(m->allow_list_present);
}

}  // namespace
}  // namespace sbx::core
