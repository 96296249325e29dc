#include "launcher/command_log.hpp"

#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace sbx::launcher {
namespace {

TEST(CommandSummary, JoinedUnquoted) {
    EXPECT_EQ(command_summary({"cmd", "/c", "echo a b"}), "cmd /c echo a b");
    EXPECT_EQ(command_summary({"", "x"}), " x");
    EXPECT_EQ(command_summary({"say \"hi\""}), "say \"hi\"");
}

TEST(CommandSummary, CutAt200BytesOnACharacterBoundary) {
    const std::string a199(199, 'a');
    struct Case {
        const char* label;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {"exactly 200", {std::string(100, 'x'), std::string(99, 'y')},
         std::string(100, 'x') + " " + std::string(99, 'y')},
        {"201 ASCII bytes", {std::string(201, 'z')}, std::string(200, 'z')},
        {"2-byte char over byte 200", {a199 + "\xc3\xa9" "tail"}, a199},
        {"2-byte char ending at byte 200", {std::string(198, 'a') + "\xc3\xa9" "tail"},
         std::string(198, 'a') + "\xc3\xa9"},
        {"4-byte char over byte 200", {std::string(197, 'a') + "\xf0\x9f\x98\x80" "x"},
         std::string(197, 'a')},
        {"3-byte char from byte 199", {std::string(198, 'a') + "\xe4\xb8\xad"}, std::string(198, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string s = command_summary(c.words);
        EXPECT_EQ(s, c.expected);
        EXPECT_LE(s.size(), 200u);
        EXPECT_TRUE(text::is_valid_utf8(s));
    }
}

}  // namespace
}  // namespace sbx::launcher
