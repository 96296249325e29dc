/*
 * Checks how a list of NAME=value entries becomes a map and how the common, deny and proxy steps
 * then rewrite that map in place. The conventions passed to the parser decide whether names
 * differing in case are one variable, and the map keeps that rule for later lookups; a map built
 * from braces compares names exactly. The proxy step takes its values from an ordered list of
 * pairs whose last pair is a shell script exporting the ones before it, so several tests look up
 * pairs and script items by position.
 */
#include "core/env/child_environment.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sbx::core {
namespace {

// Undoes the "; " that joins the exports of a restore script, so that tests can index single
// exports. A script without a separator comes back as one item, even when empty. A value that
// itself held "; " would be cut as well, so the inputs of these tests avoid it.
std::vector<std::string> split_script(const std::string& script) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t sep = script.find("; ", start);
        // At the last item sep is npos, and substr cuts the oversized length down to the end of
        // the string.
        items.push_back(script.substr(start, sep - start));
        if (sep == std::string::npos) {
            return items;
        }
        start = sep + 2;
    }
}

// The lookup uses the map's own comparison, so after parsing with kWindowsEnv any spelling of the
// name finds the entry. "<absent>" keeps a missing variable apart from one that is set but empty.
std::string value_of(const ChildEnvironment& env, const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? "<absent>" : it->second;
}

TEST(EnvironmentEntries, NamesEndAtTheFirstEqualsAfterTheFirstCharacter) {
    ChildEnvironment env = parse_environment_entries(
        {"=C:=C:\\work", "PATH=C:\\bin", "Path=D:\\x", "A=b=c", "EMPTY=", "NOEQUALS", "=", "=X"},
        kPosixEnv);
    // The search for "=" starts at the second character, so "=C:=C:\work" gives the name "=C:".
    // "NOEQUALS", "=" and "=X" have no "=" there and are dropped, while "EMPTY=" stays with an
    // empty value.
    ChildEnvironment expected{
        {"=C:", "C:\\work"}, {"PATH", "C:\\bin"}, {"Path", "D:\\x"}, {"A", "b=c"}, {"EMPTY", ""}};
    EXPECT_EQ(env, expected);
}

TEST(EnvironmentEntries, BytesThatAreNotUtf8AreCarried) {
    // The name ED A0 80 is a lone surrogate (U+D800) in UTF-8 form, which strict UTF-8 forbids;
    // both name and value must come through byte for byte.
    ChildEnvironment env =
        parse_environment_entries({"BAD=\xff\xfe", "\xed\xa0\x80=lone"}, kPosixEnv);
    EXPECT_EQ(value_of(env, "BAD"), "\xff\xfe");
    EXPECT_EQ(value_of(env, "\xed\xa0\x80"), "lone");
}

// The names exactly as they stand, in the map's order.
std::vector<std::string> names_of(const ChildEnvironment& env) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env) {
        names.push_back(name);
    }
    return names;
}

TEST(EnvironmentEntries, WindowsNamesAreOneVariableWhateverTheirCase) {
    ChildEnvironment env = parse_environment_entries(
        {"Path=C:\\first", "PATH=C:\\second", "path=third", "=C:=C:\\w", "=c:=D:\\other",
         "\xc3\xa9=e-acute", "\xc3\x89=E-acute", "\xc3\x9f=sharp-s", "SS=ss", "A_B=1", "a_b=2"},
        kWindowsEnv);
    // The first spelling wins, as the system's own lookup finds the first. U+00DF has no
    // one-character upper case, so it is not SS.
    EXPECT_EQ(names_of(env),
              (std::vector<std::string>{"=C:", "A_B", "Path", "SS", "\xc3\xa9", "\xc3\x9f"}));
    EXPECT_EQ(value_of(env, "PATH"), "C:\\first");
    EXPECT_EQ(value_of(env, "=c:"), "C:\\w");
    EXPECT_EQ(value_of(env, "\xc3\x89"), "e-acute");
    EXPECT_EQ(value_of(env, "a_b"), "1");

    // Under POSIX conventions the last duplicate wins, the reverse of Windows: PATH=b then PATH=c
    // leaves "c". "Path" is a variable of its own and sorts after "PATH" by byte value.
    ChildEnvironment posix = parse_environment_entries({"Path=a", "PATH=b", "PATH=c"}, kPosixEnv);
    EXPECT_EQ(names_of(posix), (std::vector<std::string>{"PATH", "Path"}));
    EXPECT_EQ(value_of(posix, "PATH"), "c");
}

// Every variable a run writes, in every mode, over an environment whose inherited names
// are spelled otherwise: on Windows each keeps its spelling and none comes twice.
TEST(WindowsNames, EveryWriteKeepsTheInheritedSpelling) {
    const std::vector<std::string> inherited{"Path=C:\\bin",
                                             "http_proxy=http://corp:3128",
                                             "No_Proxy=intranet",
                                             "git_pager=less",
                                             "Sbx_Nonet_Active=0",
                                             "all_proxy=http://a:1",
                                             "__orvane_sandbox_env_restore=old",
                                             "git_ssh_command=ssh -v"};
    struct Case {
        const char* label;
        NetworkMode mode;
    } cases[] = {{"direct", NetworkMode::Direct},
                 {"deny", NetworkMode::Deny},
                 {"proxy", NetworkMode::Proxy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Parsed afresh for each mode, so that what one mode writes cannot hide a fault in the
        // next.
        ChildEnvironment env = parse_environment_entries(inherited, kWindowsEnv);
        apply_common_adjustments(env, kWindowsEnv);
        if (c.mode == NetworkMode::Deny) {
            apply_deny_variables(env, kWindowsEnv);
        } else if (c.mode == NetworkMode::Proxy) {
            ASSERT_TRUE(apply_proxy_variables(env, ProxyPorts{4000, 4001}, kWindowsEnv));
        }
        // Folds the names to upper case outside the map, whose own comparison is not relied on
        // here. A failed insert means two entries differ only in case.
        std::set<std::string> upper;
        for (const std::string& name : names_of(env)) {
            std::string u = name;
            for (char& ch : u) {
                ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
            }
            EXPECT_TRUE(upper.insert(u).second) << "two entries named " << u;
        }
        for (const char* spelled :
             {"Path", "http_proxy", "No_Proxy", "git_pager", "Sbx_Nonet_Active", "all_proxy",
              "__orvane_sandbox_env_restore", "git_ssh_command"}) {
            EXPECT_NE(env.find(spelled), env.end());
            EXPECT_EQ(env.count(spelled), 1u);
            // find and count ignore case here and would also accept a respelled name, so the
            // stored keys are compared as plain strings.
            bool exact = false;
            for (const std::string& name : names_of(env)) {
                exact = exact || name == spelled;
            }
            EXPECT_TRUE(exact) << spelled;
        }
        // The pager and the ssh command are filled in only where absent, so the inherited values
        // survive in all three modes.
        EXPECT_EQ(value_of(env, "GIT_PAGER"), "less");
        EXPECT_EQ(value_of(env, "GIT_SSH_COMMAND"), "ssh -v");
        // The marker is the one inherited value that deny mode overwrites here, from "0" to "1".
        if (c.mode == NetworkMode::Deny) {
            EXPECT_EQ(value_of(env, "SBX_NONET_ACTIVE"), "1");
            EXPECT_EQ(value_of(env, "HTTP_PROXY"), "http://corp:3128");  // inherited, kept
            EXPECT_EQ(value_of(env, "NO_PROXY"), "intranet");
        }
        if (c.mode == NetworkMode::Proxy) {
            EXPECT_EQ(value_of(env, "HTTP_PROXY"), "http://127.0.0.1:4000");
            EXPECT_EQ(value_of(env, "ALL_PROXY"), "http://127.0.0.1:4000");
            // The inherited list is read whatever its spelling.
            EXPECT_EQ(value_of(env, "NO_PROXY"), "127.0.0.1,::1,intranet,localhost");
            // Equality with a script built from "intranet" shows that the inherited bypass list
            // was read before it was replaced. It also shows that the script exports the standard
            // spellings, even where the map keeps inherited ones such as No_Proxy.
            EXPECT_EQ(value_of(env, "__ORVANE_SANDBOX_ENV_RESTORE"),
                      proxy_environment({4000, 4001}, std::string_view("intranet")).back().second);
        }
    }
}

TEST(CommonAdjustments, NullDeviceOnWindowsOnly) {
    // A value is translated only if all of it, after trimming white space and ignoring case, is
    // the null device, so "/dev/nullx" and "/dev/null/" stay. Mind the C escapes: eight
    // backslashes in the source are four in the value, and that form is translated; four in the
    // source are two in the value, and that one is not.
    struct Case {
        const char* value;
        const char* windows;
    } cases[] = {
        {"/dev/null", "NUL"},
        {"  /DEV/NULL\t", "NUL"},
        {"\xc2\xa0/dev/null\xe3\x80\x80", "NUL"},  // Unicode white space around it
        {"\\\\\\\\dev\\\\\\\\null", "NUL"},
        {"\\\\\\\\DEV\\\\\\\\NULL ", "NUL"},
        {"/dev/nullx", "/dev/nullx"},
        {"\\\\dev\\\\null", "\\\\dev\\\\null"},  // two backslashes: not the form we translate
        {"/dev/null/", "/dev/null/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ChildEnvironment win{{"OUT", c.value}};
        apply_common_adjustments(win, kWindowsEnv);
        EXPECT_EQ(value_of(win, "OUT"), c.windows);
        // POSIX values must stay untouched down to the white space around them.
        ChildEnvironment posix{{"OUT", c.value}};
        apply_common_adjustments(posix, kPosixEnv);
        EXPECT_EQ(value_of(posix, "OUT"), c.value);
    }
}

TEST(CommonAdjustments, PagersOnlyWhereAbsent) {
    for (const EnvConventions* conv : {&kWindowsEnv, &kPosixEnv}) {
        ChildEnvironment fresh;
        apply_common_adjustments(fresh, *conv);
        EXPECT_EQ(value_of(fresh, "GIT_PAGER"), conv->pager);
        EXPECT_EQ(value_of(fresh, "PAGER"), conv->pager);
        // LESS is set to an empty value, not left out: value_of would otherwise give "<absent>".
        // The size check below rules out further additions to an empty environment.
        EXPECT_EQ(value_of(fresh, "LESS"), "");
        EXPECT_EQ(fresh.size(), 3u);

        // Present but empty counts as present, so GIT_PAGER stays "". The lower-case "pager" is a
        // separate entry because this map compares names exactly.
        ChildEnvironment kept{{"GIT_PAGER", ""}, {"PAGER", "less"}, {"LESS", "-R"}, {"pager", "x"}};
        apply_common_adjustments(kept, *conv);
        EXPECT_EQ(value_of(kept, "GIT_PAGER"), "");
        EXPECT_EQ(value_of(kept, "PAGER"), "less");
        EXPECT_EQ(value_of(kept, "LESS"), "-R");
        EXPECT_EQ(value_of(kept, "pager"), "x");
    }
    EXPECT_EQ(kWindowsEnv.pager, "more.com");
    EXPECT_EQ(kPosixEnv.pager, "cat");
}

TEST(DenyVariables, SetIfAbsentExceptTheMarker) {
    // Built from braces, this map holds HTTP_PROXY and http_proxy side by side even though Windows
    // conventions are passed below.
    ChildEnvironment env{{"HTTP_PROXY", "http://corp:3128"},
                         {"SBX_NONET_ACTIVE", "0"},
                         {"http_proxy", "http://lower:1"},
                         {"GIT_ALLOW_PROTOCOLS", "ssh"}};
    apply_deny_variables(env, kWindowsEnv);
    // The whole map is compared, so a variable newly written by deny mode must be added here too.
    // The inherited HTTP_PROXY and GIT_ALLOW_PROTOCOLS keep their values, while HTTPS_PROXY and
    // the others that were absent are filled in.
    ChildEnvironment expected{
        {"HTTP_PROXY", "http://corp:3128"},
        {"http_proxy", "http://lower:1"},
        {"SBX_NONET_ACTIVE", "1"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"},
        {"ALL_PROXY", "http://127.0.0.1:9"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"},
        {"PIP_NO_INDEX", "1"},
        {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
        {"NPM_CONFIG_OFFLINE", "true"},
        {"CARGO_NET_OFFLINE", "true"},
        {"GIT_HTTP_PROXY", "http://127.0.0.1:9"},
        {"GIT_HTTPS_PROXY", "http://127.0.0.1:9"},
        {"GIT_SSH_COMMAND", "cmd /c exit 1"},
        {"GIT_ALLOW_PROTOCOLS", "ssh"},
    };
    EXPECT_EQ(env, expected);

    ChildEnvironment posix;
    apply_deny_variables(posix, kPosixEnv);
    EXPECT_EQ(value_of(posix, "GIT_SSH_COMMAND"), "false");
    // An empty string here means set to an empty list, as a missing variable would read
    // "<absent>".
    EXPECT_EQ(value_of(posix, "GIT_ALLOW_PROTOCOLS"), "");
}

TEST(ProxyEnvironment, OrderAndScriptOfTheFullList) {
    // The first port serves the HTTP addresses and the second the SOCKS ones, as items 0 and 6 of
    // the script show.
    EnvPairs pairs = proxy_environment({50000, 50001}, std::nullopt);
    std::vector<std::string> names;
    for (const auto& p : pairs) {
        names.push_back(p.first);
    }
    std::vector<std::string> expected_names{
        "HTTP_PROXY",   "HTTPS_PROXY",    "http_proxy",
        "https_proxy",  "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY",
        "SOCKS_PROXY",  "SOCKS5_PROXY",   "socks_proxy",
        "socks5_proxy", "ALL_PROXY",      "all_proxy",
        "NO_PROXY",     "no_proxy",       "__ORVANE_SANDBOX_ENV_RESTORE"};
    EXPECT_EQ(names, expected_names);
    EXPECT_EQ(pairs[10].second, "http://127.0.0.1:50000");  // ALL_PROXY speaks HTTP
    EXPECT_EQ(pairs[12].second, "127.0.0.1,::1,localhost");

    std::vector<std::string> items = split_script(pairs.back().second);
    // Fifteen pairs less the script itself, which does not export its own variable.
    ASSERT_EQ(items.size(), 14u);
    EXPECT_EQ(items[0], "builtin export HTTP_PROXY='http://127.0.0.1:50000'");
    EXPECT_EQ(items[6], "builtin export SOCKS_PROXY='socks5://127.0.0.1:50001'");
    EXPECT_EQ(items[13], "builtin export no_proxy='127.0.0.1,::1,localhost'");
}

TEST(ProxyEnvironment, NoSocksPortNoSocksVariables) {
    // Port 0 stands for no SOCKS proxy. The four SOCKS names drop out, leaving 14 - 4 = 10
    // exports, and the pairs after them move up by four.
    EnvPairs pairs = proxy_environment({8080, 0}, std::nullopt);
    for (const auto& p : pairs) {
        EXPECT_EQ(p.first.find("SOCKS"), std::string::npos) << p.first;
        EXPECT_EQ(p.first.find("socks"), std::string::npos) << p.first;
    }
    EXPECT_EQ(split_script(pairs.back().second).size(), 10u);
}

TEST(ProxyEnvironment, BypassListMergesTheInheritedOne) {
    // The inherited list is split at commas, trimmed, stripped of empty items, merged with the
    // three loopback names, then sorted by bytes without duplicates. So " intranet , ,localhost"
    // adds only "intranet", and "*.x" sorts before the digits.
    struct Case {
        const char* inherited;
        const char* bypass;
    } cases[] = {
        {" intranet , ,localhost", "127.0.0.1,::1,intranet,localhost"},
        {"", "127.0.0.1,::1,localhost"},
        {",,,", "127.0.0.1,::1,localhost"},
        {"b.corp,a.corp,b.corp", "127.0.0.1,::1,a.corp,b.corp,localhost"},
        {"LOCALHOST", "127.0.0.1,::1,LOCALHOST,localhost"},  // compared exactly
        {"\xc2\xa0wide\xe3\x80\x80", "127.0.0.1,::1,localhost,wide"},
        {"*.x,10.0.0.0/8", "*.x,10.0.0.0/8,127.0.0.1,::1,localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inherited);
        EnvPairs pairs = proxy_environment({1, 2}, std::string_view(c.inherited));
        // Positions 12 and 13 hold only while a SOCKS port is given, here 2.
        EXPECT_EQ(pairs[12], (std::pair<std::string, std::string>{"NO_PROXY", c.bypass}));
        EXPECT_EQ(pairs[13], (std::pair<std::string, std::string>{"no_proxy", c.bypass}));
    }
}

TEST(EnvRestoreScript, QuotesAreEscapedForTheShell) {
    EXPECT_EQ(env_restore_script({}), "");
    EXPECT_EQ(env_restore_script({{"A", "x"}, {"B", ""}}),
              "builtin export A='x'; builtin export B=''");
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // \' and opens it again: a'b becomes 'a'\''b'.
    EXPECT_EQ(env_restore_script({{"Q", "a'b''"}}), R"(builtin export Q='a'\''b'\'''\''')");

    EnvPairs pairs = proxy_environment({1, 0}, std::string_view("a'b"));
    std::vector<std::string> items = split_script(pairs.back().second);
    // Without the SOCKS pairs NO_PROXY is item 8, not 12. The quote in the inherited name is
    // escaped in the script only after the lists have been merged.
    EXPECT_EQ(items[8], R"(builtin export NO_PROXY='127.0.0.1,::1,a'\''b,localhost')");
}

TEST(ProxyVariables, ReplaceInheritedAndAddGitDefaults) {
    ChildEnvironment env{{"HTTP_PROXY", "http://corp:3128"},
                         {"NO_PROXY", "intranet"},
                         {"no_proxy", "ignored.example"},
                         {"GIT_SSH_COMMAND", "ssh -v"}};
    // Proxy addresses replace inherited ones, unlike in deny mode, where an inherited HTTP_PROXY
    // is kept. The git settings are still filled in only where absent.
    ASSERT_TRUE(apply_proxy_variables(env, ProxyPorts{4000, 4001}, kPosixEnv));
    EXPECT_EQ(value_of(env, "HTTP_PROXY"), "http://127.0.0.1:4000");
    EXPECT_EQ(value_of(env, "socks5_proxy"), "socks5://127.0.0.1:4001");
    // The lower-case list is not read, only replaced.
    EXPECT_EQ(value_of(env, "no_proxy"), "127.0.0.1,::1,intranet,localhost");
    EXPECT_EQ(value_of(env, "GIT_SSH_COMMAND"), "ssh -v");
    EXPECT_EQ(value_of(env, "GIT_ALLOW_PROTOCOLS"), "http,https");
    // The marker belongs to deny mode; the proxy step must not set it.
    EXPECT_EQ(value_of(env, "SBX_NONET_ACTIVE"), "<absent>");
    EXPECT_EQ(value_of(env, "__ORVANE_SANDBOX_ENV_RESTORE"),
              proxy_environment({4000, 4001}, std::string_view("intranet")).back().second);

    ChildEnvironment win;
    ASSERT_TRUE(apply_proxy_variables(win, ProxyPorts{1, 2}, kWindowsEnv));
    EXPECT_EQ(value_of(win, "GIT_SSH_COMMAND"), "cmd /c exit 1");
}

TEST(ProxyVariables, MissingPortsWriteNothing) {
    ChildEnvironment env{{"A", "1"}};
    Result<void> r = apply_proxy_variables(env, std::nullopt, kWindowsEnv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Proxy ports missing for network policy");
    // A failed call leaves the map as it was, with no variable half applied.
    EXPECT_EQ(env, (ChildEnvironment{{"A", "1"}}));
}

}  // namespace
}  // namespace sbx::core
