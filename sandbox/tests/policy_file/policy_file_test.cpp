/*
 * Tests the reading of the policy file that selects the sandbox. The required "sandbox" object
 * picks one of three variants by its type; the optional network policy is only carried along as
 * JSON, and a strict flag is true unless the file says otherwise. The log path lookup works on the
 * raw text, apart from the full parse, and gives nothing instead of an error when something does
 * not fit. The stored network policy can be written out again as compact JSON.
 */
#include "main/policy_file.hpp"

#include <gtest/gtest.h>

namespace sbx {
namespace {

// The network policy is not checked at this stage: 42 counts as present, while null counts as
// absent. The array form lists sandbox, network policy and strict flag in that order. For
// insecure_none a "cwd" is ignored even with the wrong type, and the type may follow the other
// members.
TEST(PolicyFile, AcceptedShapes) {
    struct Case {
        const char* text;
        // Position in the sandbox variant: 0 for insecure_none, 1 for workspace_readwrite, 2 for
        // workspace_readonly. Reordering the alternatives changes these numbers.
        int variant;
        bool has_network_policy;
        bool strict;
        const char* cwd;
    } cases[] = {
        {R"({"sandbox":{"type":"insecure_none"}})", 0, false, true, "."},
        {R"({"sandbox":{"type":"insecure_none","cwd":5}})", 0, false, true, "."},
        {R"({"sandbox":{"cwd":"C:\\w","type":"workspace_readonly"}})", 2, false, true, "C:\\w"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":null})", 0, false, true, "."},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicy":42})", 0, true, true, "."},
        {R"({"sandbox":{"type":"insecure_none"},"extra":[1,2]})", 0, false, true, "."},
        {"{\"sandbox\":{\"type\":\"insecure_none\"}}  \n\t\r", 0, false, true, "."},
        {R"([{"type":"insecure_none"}])", 0, false, true, "."},
        {R"([{"type":"insecure_none"},{"default":"allow"},false])", 0, true, false, "."},
        {R"({"sandbox":{"type":"workspace_readwrite","cwd":"C:\\work\\repo","networkAccess":true,"additionalReadwritePaths":["C:\\tmp\\cache"]},"networkPolicy":{"version":1,"default":"deny","allow":["*.example.org"]},"networkPolicyStrict":false})",
         1, true, false, "C:\\work\\repo"},
        {R"({"sandbox":{"type":"workspace_readwrite","cwd":"/w","additionalReadonlyPaths":null,"ignoreMapping":{"a":["x"],"a":["y"]},"unknown":{}}})",
         1, false, true, "/w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = parse_policy_file(c.text);
        ASSERT_TRUE(file.ok()) << file.error().message;
        // The cast avoids comparing the unsigned index with a signed int.
        EXPECT_EQ(static_cast<int>(file->sandbox.index()), c.variant);
        EXPECT_EQ(file->network_policy.has_value(), c.has_network_policy);
        EXPECT_EQ(file->network_policy_strict, c.strict);
        EXPECT_EQ(working_directory(file->sandbox), c.cwd);
    }
}

TEST(PolicyFile, WorkspaceMembersAreRead) {
    auto file = parse_policy_file(
        R"({"sandbox":{"type":"workspace_readwrite","cwd":"/w","networkAccess":true,"disableTmpWrite":true,"blockGitWrites":true,"additionalReadwritePaths":["/a","/b"],"ignoreMapping":{"k":["x"],"k":["y","z"]}}})");
    ASSERT_TRUE(file.ok()) << file.error().message;
    // Throws if the file gave another variant, which also fails the test.
    const auto& rw = std::get<WorkspaceReadwrite>(file->sandbox);
    EXPECT_TRUE(rw.network_access && rw.disable_tmp_write && rw.block_git_writes);
    EXPECT_EQ(rw.additional_readwrite_paths, (std::vector<std::string>{"/a", "/b"}));
    ASSERT_TRUE(rw.ignore_mapping.has_value());
    // Keys inside the mapping are data, not fields, so a repeated one is allowed and the later
    // list replaces the earlier: "x" is gone.
    EXPECT_EQ(rw.ignore_mapping->at("k"), (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(network_access(file->sandbox), std::optional<bool>(true));
}

// Null is judged field by field: it is refused for the strict flag, for networkAccess and for the
// read-write paths, though networkPolicy and additionalReadonlyPaths accept it. Known fields may
// not repeat, not even with equal values. A workspace type needs its "cwd", and the type itself
// has no default.
TEST(PolicyFile, RejectedShapesNameTheProblem) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"sandbox":{"type":"workspace_readonly"}})", "missing field `cwd`"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"C:\\w","networkAccess":null}})",
         "invalid type: null, expected a boolean"},
        {R"({"sandbox":{"type":"workspace_readwrite","cwd":"C:\\w","additionalReadwritePaths":null}})",
         "invalid type: null"},
        {R"({"sandbox":{"type":"readonly","cwd":"C:\\w"}})",
         "unknown variant `readonly`, expected one of `insecure_none`, `workspace_readwrite`, "
         "`workspace_readonly`"},
        {R"({"sandbox":{"type":"insecure_none"}} x)", "trailing characters"},
        {"\xEF\xBB\xBF{\"sandbox\":{\"type\":\"insecure_none\"}}", "line 1 column 1"},
        {R"({"networkPolicy":{}})", "missing field `sandbox`"},
        {R"({"sandbox":null})", "invalid type: null"},
        {R"({"sandbox":{"type":"insecure_none"},"sandbox":{"type":"insecure_none"}})",
         "duplicate field `sandbox`"},
        {R"({"sandbox":{"type":"insecure_none","type":"insecure_none"}})",
         "duplicate field `type`"},
        {R"({"sandbox":{"cwd":"x"}})", "missing field `type`"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"a","cwd":"a"}})",
         "duplicate field `cwd`"},
        {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":null})",
         "invalid type: null, expected a boolean"},
        {R"({"sandbox":{"type":"workspace_readonly","cwd":"a","ignoreMapping":{"k":[1]}}})",
         "invalid type: integer `1`, expected a string"},
        {"[]", "invalid length 0"},
        {"7", "invalid type: integer `7`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = parse_policy_file(c.text);
        ASSERT_FALSE(file.ok());
        EXPECT_EQ(file.error().kind, PolicyFileError::Kind::Parse);
        EXPECT_NE(file.error().message.find(c.error), std::string::npos) << file.error().message;
        // Even errors about something absent, such as a missing field, carry a position.
        EXPECT_NE(file.error().message.find(" at line "), std::string::npos)
            << file.error().message;
    }
}

TEST(PolicyFile, DepthOver128IsAParseFailure) {
    // The outer object is one level and the brackets add 128, which makes 129 and so passes the
    // limit by one. Values of unknown keys count too, although they are otherwise ignored.
    std::string deep = R"({"sandbox":{"type":"insecure_none"},"x":)" + std::string(128, '[') +
                       std::string(128, ']') + "}";
    auto file = parse_policy_file(deep);
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().message.find("recursion limit"), std::string::npos);
}

// The lookup needs no sandbox member and does not check the policy, so version 99 still yields its
// path. It follows object members only: an array at the root or for "logging" gives nothing, as do
// a path that is not a string and text that is not JSON.
TEST(PolicyFile, DecisionLogPathLookup) {
    struct Case {
        const char* text;
        std::optional<std::string> path;
    } cases[] = {
        {R"({"networkPolicy":{"logging":{"decisionLogPath":"C:\\logs\\d.jsonl"}}})",
         "C:\\logs\\d.jsonl"},
        {R"({"networkPolicy":{"logging":{"decisionLogPath":7}}})", std::nullopt},
        {R"({"networkPolicy":{"version":99,"logging":{"decisionLogPath":"p"}}})", "p"},
        {R"({"networkPolicy":{"logging":[]}})", std::nullopt},
        {R"({"networkPolicy":null})", std::nullopt},
        {"not json", std::nullopt},
        {R"([{"networkPolicy":{"logging":{"decisionLogPath":"p"}}}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decision_log_path(c.text), c.path);
    }
}

TEST(PolicyFile, NetworkPolicyJsonIsCompactAndSorted) {
    auto file = parse_policy_file(
        R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{ "deny": [], "allow": ["a"], "version": 1 }})");
    ASSERT_TRUE(file.ok());
    // Member order and spacing of the file are lost on purpose of the format: keys come out
    // sorted, so equal policies written in different order give equal text.
    EXPECT_EQ(network_policy_json(*file), R"({"allow":["a"],"deny":[],"version":1})");
    auto none = parse_policy_file(R"({"sandbox":{"type":"insecure_none"}})");
    ASSERT_TRUE(none.ok());
    // Without a network policy there is no text at all, which a caller can tell apart from an
    // empty object.
    EXPECT_EQ(network_policy_json(*none), std::nullopt);
}

}  // namespace
}  // namespace sbx
