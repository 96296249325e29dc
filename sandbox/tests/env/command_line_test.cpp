/*
 * Checks how argument words become a Windows command line. Ordinary programs get backslash-escaped
 * quoting that the system's splitter can undo; batch files go through cmd.exe, which reads quotes,
 * percent signs and line breaks by other rules, so they have their own builder that can refuse.
 * Further tests settle which names count as batch files and when a relative program is joined to
 * the working directory. Most compare exact strings, and the last passes the quoting table through
 * the platform's own splitter.
 */
#include "core/env/command_line.hpp"

#include <gtest/gtest.h>

#include "platform/testing/command_words.hpp"

namespace sbx::core {
namespace {

// Both the exact-string test and the round trip through the system's splitter read this table, so
// a new row is checked by both.
struct QuoteCase {
    const char* word;
    const char* quoted;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", "abc"},
    {R"(C:\dir\)", R"(C:\dir\)"},
    {"a b", R"("a b")"},
    {R"(C:\my dir\)", R"("C:\my dir\\")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\b c)", R"("a\\b c")"},
    {"a\xc2\xa0"
     "b",
     "\"a\xc2\xa0"
     "b\""},  // U+00A0
    {"a\xe3\x80\x80"
     "b",
     "\"a\xe3\x80\x80"
     "b\""},  // U+3000
    {"tab\there", "\"tab\there\""},
    {"new\nline", "\"new\nline\""},
    {"\xc2\x85", "\"\xc2\x85\""},  // U+0085
    {"a\xe2\x80\x8b"
     "b",
     "a\xe2\x80\x8b"
     "b"},  // U+200B is not White_Space
    {R"(\\server\share)", R"(\\server\share)"},
    {R"(")", R"("\"")"},
    {R"(\")", R"("\\\"")"},
    {R"(x\\ )", R"("x\\ ")"},
    {R"(\\\ \\)", R"("\\\ \\\\")"},
    {"{\"a\":[1,2]}", R"("{\"a\":[1,2]}")"},
};

TEST(QuoteArgument, Table) {
    for (const QuoteCase& c : kQuoteCases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(quote_argument(c.word), c.quoted);
    }
}

TEST(BuildCommandLine, WordsJoinedBySingleSpaces) {
    EXPECT_EQ(build_command_line({"cmd", "/c", "echo a b"}), R"(cmd /c "echo a b")");
    // An empty word has to be written as "", or it would vanish and the later arguments would move
    // up.
    EXPECT_EQ(build_command_line({"x", "", "y"}), R"(x "" y)");
    EXPECT_EQ(build_command_line({""}), R"("")");
}

TEST(IsBatchFile, NameEndsInBatOrCmd) {
    // Trailing dots and spaces do not hide the extension, because Windows drops them when it opens
    // the file.
    for (const char* yes : {"run.bat", "RUN.CMD", "C:\\x\\run.Bat", "run.bat.", "run.cmd . .",
                            ".bat", "C:\\100%\\a.cmd"}) {
        EXPECT_TRUE(is_batch_file(yes)) << yes;
    }
    for (const char* no : {"run", "run.exe", "run.bat.exe", "run.batch", "run.cm", "bat", "cmd",
                           "run.bat\\x", "run.bat::$DATA", ""}) {
        EXPECT_FALSE(is_batch_file(no)) << no;
    }
}

TEST(BatchCommandLine, EachArgumentIsQuotedForCmd) {
    // The right-hand side is what cmd.exe hands the script as %1, once its own "%cd:~,%"
    // slices have expanded to nothing.
    struct Case {
        const char* arg;
        const char* written;
    } cases[] = {
        {"plain", "plain"},
        {R"(C:\path\file.txt)", R"(C:\path\file.txt)"},
        {"-x=1", R"("-x=1")"},  // "=" separates words for cmd.exe
        {"", R"("")"},
        {"a b", R"("a b")"},
        {"v&w", R"("v&w")"},
        {"p|q", R"("p|q")"},
        {"r<s", R"("r<s")"},
        {"t>u", R"("t>u")"},
        {"x^y", R"("x^y")"},
        {"(x)", R"x("(x)")x"},
        {"a!b", R"("a!b")"},
        {"50%", R"("50%%cd:~,%")"},
        {"%PATH%", R"("%%cd:~,%PATH%%cd:~,%")"},
        {R"(say "hi")", R"("say ""hi""")"},
        {R"(a\"b)", R"("a\\""b")"},
        {R"(a"&calc&")", R"("a""&calc&""")"},
        {R"(C:\dir\)", R"("C:\dir\\")"},
        {"tab\there", "\"tab\there\""},
        {"a\xc2\xa0"
         "b",
         "\"a\xc2\xa0"
         "b\""},  // U+00A0
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    // Inside the quotes a quote is doubled, not escaped by a backslash, and backslashes before it
    // are doubled too: a\"b becomes a\\""b. Each percent sign becomes the eight characters
    // %%cd:~,% so that no variable name can form around it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        Result<std::string> line = build_batch_command_line("cmd.exe", "C:\\s\\a.bat", {c.arg});
        ASSERT_TRUE(line) << line.error();
        // /e:ON enables the extensions that the "%cd:~,%" slice needs, /v:OFF keeps "!" literal,
        // and /d skips AutoRun commands. All that follows /c stands in one more pair of quotes,
        // which cmd.exe strips; the last quote here closes it.
        EXPECT_EQ(*line,
                  std::string(R"(cmd.exe /e:ON /v:OFF /d /c ""C:\s\a.bat" )") + c.written + "\"");
    }
}

TEST(BatchCommandLine, TheWholeLine) {
    Result<std::string> line = build_batch_command_line(
        R"(C:\Windows\system32\cmd.exe)", R"(C:\my dir\100%\run.cmd)", {"one", "two&three", ""});
    ASSERT_TRUE(line) << line.error();
    // The script path is quoted and its percent sign escaped like an argument's. The three quotes
    // at the end are the empty argument's pair and the outer closing quote.
    EXPECT_EQ(
        *line,
        R"(C:\Windows\system32\cmd.exe /e:ON /v:OFF /d /c ""C:\my dir\100%%cd:~,%\run.cmd" one "two&three" """)");
    // No arguments at all.
    EXPECT_EQ(*build_batch_command_line("cmd.exe", "a.bat", {}),
              R"(cmd.exe /e:ON /v:OFF /d /c ""a.bat"")");
}

TEST(BatchCommandLine, WhatCmdCannotPassIsRefused) {
    struct Case {
        const char* script;
        // A std::string with an explicit length, since a plain literal would end at the NUL byte.
        std::string arg;
    } cases[] = {
        {"C:\\s\\a.bat", "first\nsecond"},
        {"C:\\s\\a.bat", "first\r"},
        {"C:\\s\\a.bat", std::string("nul\0byte", 8)},
        {"C:\\s\\", "x"},
        {"C:\\s\\a\".bat", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script + (" " + c.arg));
        // The acceptable "ok" comes first, so the check must reach the later arguments as well.
        Result<std::string> line = build_batch_command_line("cmd.exe", c.script, {"ok", c.arg});
        ASSERT_FALSE(line) << *line;
        EXPECT_NE(line.error().find(c.script), std::string::npos) << line.error();
    }
}

// cmd.exe reads at most 8191 characters and, beyond them, runs nothing (under Wine the run
// then ended 0). Each "%" is written as eight, so a modest argument can cross the limit.
TEST(BatchCommandLine, ALineLongerThanCmdReadsIsRefused) {
    const std::string cmd = "cmd.exe";
    const std::string script = "a.bat";
    // The line without arguments, and what one plain argument adds: a space and itself.
    const std::size_t bare = build_batch_command_line(cmd, script, {})->size();
    // One character goes to the space before the argument, and a run of "x" needs no quotes. With
    // the limit at 8191, the bare line is 36 characters and room is 8191 - 36 - 1 = 8154. The
    // percent rows add two quotes: 36 + 1 + 2 + 8000 = 8039 fits, and 8839 does not.
    const std::size_t room = kCmdLineLimit - bare - 1;
    struct Case {
        const char* label;
        std::string arg;
        bool accepted;
    } cases[] = {
        {"exactly at the limit", std::string(room, 'x'), true},
        {"one over", std::string(room + 1, 'x'), false},
        {"1000 percent signs: 8000 characters", std::string(1000, '%'), true},
        {"1100 percent signs: 8800 characters", std::string(1100, '%'), false},
        // Counted as UTF-16 units, as cmd.exe reads them: three bytes of UTF-8, one unit.
        {"non-ASCII at the limit",
         std::string(room / 2, 'x') +
             [&] {
                 std::string euros;
                 // The subtraction makes both halves add up to room even if it is odd. In UTF-8
                 // the argument is about twice as long as the limit, so a count of bytes would
                 // refuse it.
                 for (std::size_t i = 0; i < room - room / 2; ++i) {
                     euros += "\xe2\x82\xac";
                 }
                 return euros;
             }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Result<std::string> line = build_batch_command_line(cmd, script, {c.arg});
        EXPECT_EQ(line.ok(), c.accepted);
        if (!line) {
            // rfind with position 0 tests for a prefix; the length that follows it in the message
            // is not checked.
            EXPECT_EQ(line.error().rfind("cannot pass a command line of ", 0), 0u) << line.error();
            EXPECT_NE(
                line.error().find(" characters to batch file a.bat: cmd.exe reads at most 8191"),
                std::string::npos)
                << line.error();
        }
    }
}

TEST(ProgramInDirectory, RelativeProgramsJoinTheWorkingDirectory) {
    struct Case {
        const char* program;
        const char* directory;
        // nullopt means the program is to be used as given. A join is plain text: "." and ".."
        // stay in the path, and a separator is added only where the directory does not end in one.
        std::optional<std::string> joined;
    } cases[] = {
        {R"(.\tool.bat)", R"(C:\work)", R"(C:\work\.\tool.bat)"},
        {R"(sub\tool.exe)", R"(C:\work)", R"(C:\work\sub\tool.exe)"},
        {R"(..\tool)", R"(C:\work\)", R"(C:\work\..\tool)"},
        {"sub/tool.exe", "C:/work/", "C:/work/sub/tool.exe"},
        {R"(sub\tool.exe)", ".", R"(.\sub\tool.exe)"},
        {R"(sub\tool.exe)", R"(\\server\share\w)", R"(\\server\share\w\sub\tool.exe)"},
        // Searched, or already saying where they are:
        {"tool.exe", R"(C:\work)", std::nullopt},
        {"tool", R"(C:\work)", std::nullopt},
        {R"(C:\bin\tool.exe)", R"(C:\work)", std::nullopt},
        {"C:/bin/tool.exe", R"(C:\work)", std::nullopt},
        {R"(\\server\share\tool.exe)", R"(C:\work)", std::nullopt},
        {R"(\tool.exe)", R"(C:\work)", std::nullopt},
        {"/tool.exe", R"(C:\work)", std::nullopt},
        {R"(D:sub\tool.exe)", R"(C:\work)", std::nullopt},
        {"", R"(C:\work)", std::nullopt},
        {R"(sub\tool.exe)", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " in " + c.directory);
        EXPECT_EQ(program_in_directory(c.program, c.directory), c.joined);
    }
}

// Let Windows judge: its own splitting must give every word back.
TEST(BuildCommandLine, WindowsSplitsItBackIntoTheWords) {
    // Windows reads the first word by simpler rules, without backslash escapes, so a plain name
    // takes that place and the comparison starts at index 1.
    std::vector<std::string> words{"prog"};
    for (const QuoteCase& c : kQuoteCases) {
        words.push_back(c.word);
    }
    std::optional<std::vector<std::string>> split =
        platform::split_command_line(build_command_line(words));
    if (!split) {
        GTEST_SKIP() << "this system splits no command lines";
    }
    ASSERT_EQ(split->size(), words.size());
    for (std::size_t i = 1; i < words.size(); ++i) {
        SCOPED_TRACE(words[i]);
        EXPECT_EQ((*split)[i], words[i]);
    }
}

}  // namespace
}  // namespace sbx::core
