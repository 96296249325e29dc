/*
 * Checks two text helpers for log output. One joins a command's words with single spaces and cuts
 * the result to at most 200 bytes; the other turns control characters, line separators and bytes
 * that are not UTF-8 into visible escapes. Each table compares exact bytes, then checks a rule
 * that holds whatever the row: valid UTF-8, and either the size limit or no newline. The tests
 * share no state, so rows can be added freely.
 */
#include "launcher/command_log.hpp"

#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace sbx::launcher {
namespace {

// An empty word still brings its separator, so {"", "x"} gives " x". Quotes and spaces inside
// words are kept as they are, so the summary cannot be split back into words.
TEST(CommandSummary, JoinedUnquoted) {
    EXPECT_EQ(command_summary({"cmd", "/c", "echo a b"}), "cmd /c echo a b");
    EXPECT_EQ(command_summary({"", "x"}), " x");
    EXPECT_EQ(command_summary({"say \"hi\""}), "say \"hi\"");
}

TEST(CommandSummary, CutAt200BytesOnACharacterBoundary) {
    // Leaves room for one byte: a 2-byte character would fill bytes 200 and 201, so it is dropped
    // whole and 199 bytes remain.
    const std::string a199(199, 'a');
    struct Case {
        const char* label;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {"exactly 200",
         {std::string(100, 'x'), std::string(99, 'y')},
         std::string(100, 'x') + " " + std::string(99, 'y')},
        {"201 ASCII bytes", {std::string(201, 'z')}, std::string(200, 'z')},
        {"2-byte char over byte 200",
         {a199 + "\xc3\xa9"
                 "tail"},
         a199},
        {"2-byte char ending at byte 200",
         {std::string(198, 'a') + "\xc3\xa9"
                                  "tail"},
         std::string(198, 'a') + "\xc3\xa9"},
        {"4-byte char over byte 200",
         {std::string(197, 'a') + "\xf0\x9f\x98\x80"
                                  "x"},
         std::string(197, 'a')},
        {"3-byte char from byte 199",
         {std::string(198, 'a') + "\xe4\xb8\xad"},
         std::string(198, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string s = command_summary(c.words);
        EXPECT_EQ(s, c.expected);
        EXPECT_LE(s.size(), 200u);
        EXPECT_TRUE(text::is_valid_utf8(s));
    }
}

TEST(EscapeLogText, OneLineOfValidUtf8) {
    struct Case {
        const char* label;
        // A std::string, since one row holds a zero byte and needs its explicit length of 6.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, backslashes included", "cmd /c echo C:\\dir\\ \xc3\xa9",
         "cmd /c echo C:\\dir\\ \xc3\xa9"},
        {"forged line", "x\nSUCCESS: y", "x\\nSUCCESS: y"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"other C0, DEL", std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        {"C1 next line",
         "a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {"not UTF-8", "\xff\xc3(", "\\xff\\xc3("},
        {"lone surrogate (WTF-8)", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"printable beyond the BMP", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string s = escape_log_text(c.in);
        EXPECT_EQ(s, c.out);
        EXPECT_EQ(s.find('\n'), std::string::npos);
        EXPECT_TRUE(text::is_valid_utf8(s));
    }
}

}  // namespace
}  // namespace sbx::launcher
