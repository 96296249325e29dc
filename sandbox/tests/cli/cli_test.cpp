/*
 * Runs argument lists through parse_command_line and checks both shapes of its outcome: a filled
 * cli, or an empty one with an exit code and text in out or err. A small helper puts the program
 * name in front, so the tables list just what a user would type after it. The tests cover where
 * options end and the command begins, how option values are read, which lines are refused, and
 * what the help text reveals. They share no state, so a new case can be added to a table without
 * touching the others.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace sbx {
namespace {

// Takes the words by value because it inserts the program name at index 0; the caller's table row
// stays as it was and can still be compared or printed afterwards.
CliOutcome parse(std::vector<std::string> words) {
    words.insert(words.begin(), "orvanesandbox");
    return parse_command_line(words);
}

using Words = std::vector<std::string>;

// Option reading stops at "--" or at the first word that is neither an option nor an option's
// value. From there on, words that look like options belong to the command: in "--policy p git -C
// x --preflight-only" the command starts at "git" and keeps the last flag. The "--" itself is
// dropped.
TEST(CommandLine, TrailingCommandTakesEverythingAfterIt) {
    struct Case {
        Words args;
        Words command;
    } cases[] = {
        {{"--policy", "p.json", "--", "cmd", "/c", "echo", "-x"}, {"cmd", "/c", "echo", "-x"}},
        {{"--policy", "p.json", "cmd", "--policy", "q.json"}, {"cmd", "--policy", "q.json"}},
        {{"cmd", "--help"}, {"cmd", "--help"}},
        {{"--", "--policy"}, {"--policy"}},
        {{"--policy", "p", "git", "-C", "x", "--preflight-only"},
         {"git", "-C", "x", "--preflight-only"}},
        {{"--policy", "p"}, {}},
    };
    for (const auto& c : cases) {
        // The empty check comes first because back() on an empty vector is undefined behaviour.
        SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
        auto out = parse(c.args);
        // This must be an ASSERT: the next line dereferences the optional, which would be
        // undefined if parsing had failed.
        ASSERT_TRUE(out.cli.has_value()) << out.err;
        EXPECT_EQ(out.cli->command, c.command);
    }
    // The second --policy lies behind "cmd", so it neither replaces "p.json" nor counts as a
    // forbidden repeat.
    auto out = parse({"--policy", "p.json", "cmd", "--policy", "q.json"});
    EXPECT_EQ(out.cli->policy, std::optional<std::string>("p.json"));
}

// The command's words and the options' values reach their readers byte for byte: a word
// written like a list ("[a,b]", "[]") is not a list here.
TEST(CommandLine, BracketedWordsStayWhole) {
    struct Case {
        Words args;
        Words command;
        std::optional<std::string> policy;
        std::optional<std::string> policy_json;
    } cases[] = {
        {{"--policy", "p.json", "--", "printf", "[%s]", "a"},
         {"printf", "[%s]", "a"},
         "p.json",
         {}},
        {{"--", "python3", "-c", "x", "[1,2]", "[]"},
         {"python3", "-c", "x", "[1,2]", "[]"},
         {},
         {}},
        {{"cmd", "[a,,b]", "[ ]", "[", "]", "[,]"},
         {"cmd", "[a,,b]", "[ ]", "[", "]", "[,]"},
         {},
         {}},
        {{"--policy", "[a].json", "--", "x"}, {"x"}, "[a].json", {}},
        {{"--policy", "[a,b]", "x"}, {"x"}, "[a,b]", {}},
        {{"--policy=[]", "x"}, {"x"}, "[]", {}},
        {{"--policy-json", R"(["a","b"])"}, {}, {}, R"(["a","b"])"},
        {{"--policy-json", "[]"}, {}, {}, "[]"},
        {{"--policy-json=[1,2]", "--", "[x]"}, {"[x]"}, {}, "[1,2]"},
    };
    for (const auto& c : cases) {
        // Prints the whole list, since the last word alone would not tell the rows apart: several
        // end in "x" or "[]".
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto out = parse(c.args);
        ASSERT_TRUE(out.cli.has_value()) << out.err;
        EXPECT_EQ(out.cli->command, c.command);
        EXPECT_EQ(out.cli->policy, c.policy);
        EXPECT_EQ(out.cli->policy_json, c.policy_json);
    }
}

// Puts many options on one line to show that they do not disturb each other. No command follows,
// and the line is still accepted.
TEST(CommandLine, OptionsAreRead) {
    auto out = parse({"--run-socket-forwarder", "--forwarder-socket", "s",
                      "--forwarder-socks-socket", "t", "--forwarder-http-port", "8080",
                      "--forwarder-socks-port", "0", "--run-linux-inner", "--linux-network-mode",
                      "m", "--policy-json", "{}", "--run-proxy", "--preflight-only"});
    ASSERT_TRUE(out.cli.has_value()) << out.err;
    const Cli& c = *out.cli;
    EXPECT_TRUE(c.run_socket_forwarder && c.run_linux_inner && c.run_proxy && c.preflight_only);
    EXPECT_EQ(c.forwarder_socket, std::optional<std::string>("s"));
    EXPECT_EQ(c.forwarder_socks_socket, std::optional<std::string>("t"));
    EXPECT_EQ(c.forwarder_http_port, std::optional<std::uint16_t>(8080));
    // Port 0 is a value that was given, so the optional holds 0 and is not empty.
    EXPECT_EQ(c.forwarder_socks_port, std::optional<std::uint16_t>(0));
    EXPECT_EQ(c.linux_network_mode, std::optional<std::string>("m"));
    EXPECT_EQ(c.policy_json, std::optional<std::string>("{}"));
    // --policy-json fills its own field and must not leak into policy.
    EXPECT_FALSE(c.policy.has_value());
}

// A refused line gives no cli, exit code 2 and a message in err, with out left empty. Repeating an
// option is refused even for a flag, where the second one would change nothing.
TEST(CommandLine, RejectedLinesExitWith2) {
    const Words cases[] = {
        {"--forwarder-http-port", "70000"},
        {"--forwarder-socks-port", "-1"},
        {"--forwarder-http-port", "http"},
        {"--policy", "a", "--policy", "b", "--", "cmd"},
        {"--run-proxy", "--run-proxy"},
        {"--preflight-only", "--preflight-only", "cmd"},
        {"--no-such-option"},
        {"--policy"},
        {"-p", "x"},
        // Ports are plain decimal: no hex, no white space, not empty.
        {"--forwarder-http-port", "0x10"},
        {"--forwarder-http-port", " 80"},
        {"--forwarder-socks-port", ""},
        {"--forwarder-http-port", "65536"},
        {"--forwarder-http-port", "+"},
        {"--forwarder-http-port", "000070000"},
        // A flag takes no value; "=false" must not switch it on.
        {"--run-proxy=false", "--policy-json", "{}"},
        {"--preflight-only=0", "cmd"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        auto out = parse(args);
        EXPECT_FALSE(out.cli.has_value());
        EXPECT_EQ(out.exit_code, 2);
        EXPECT_FALSE(out.err.empty());
        EXPECT_TRUE(out.out.empty());
    }
}

// Leading zeros do not mean octal: "010" is 10, not 8. One leading plus sign is accepted, and
// 65535 is the largest value a 16-bit port can hold. Both port options get the same text, so they
// must follow the same rules.
TEST(CommandLine, PortsAreDecimal) {
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {{"010", 10}, {"0", 0}, {"000", 0}, {"65535", 65535}, {"00080", 80}, {"+80", 80}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = parse({"--forwarder-http-port", c.text, "--forwarder-socks-port", c.text});
        ASSERT_TRUE(out.cli.has_value()) << out.err;
        EXPECT_EQ(out.cli->forwarder_http_port, std::optional<std::uint16_t>(c.port));
        EXPECT_EQ(out.cli->forwarder_socks_port, std::optional<std::uint16_t>(c.port));
    }
}

// Help also leaves cli empty, so a caller has to tell it from a refused line by the exit code, 0
// here against 2 there.
TEST(CommandLine, HelpShowsOnlyThePublicOptions) {
    for (const char* flag : {"-h", "--help"}) {
        auto out = parse({flag});
        EXPECT_FALSE(out.cli.has_value());
        EXPECT_EQ(out.exit_code, 0);
        EXPECT_TRUE(out.err.empty());
        for (const char* shown : {"--policy", "--preflight-only", "COMMAND", "--help",
                                  "Sandboxing helper for Zandrel shell-exec"}) {
            EXPECT_NE(out.out.find(shown), std::string::npos) << shown;
        }
        // These are substring searches, so "--forwarder" covers all four options that start that
        // way.
        for (const char* hidden : {"--policy-json", "--run-proxy", "--run-socket-forwarder",
                                   "--forwarder", "--run-linux-inner", "--linux-network-mode"}) {
            EXPECT_EQ(out.out.find(hidden), std::string::npos) << hidden;
        }
    }
}

}  // namespace
}  // namespace sbx
