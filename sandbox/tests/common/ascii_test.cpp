#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace sbx {
namespace {

TEST(Ascii, CaseRulesTouchOnlyAsciiLetters) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"Proxy-Connection", "proxy-connection", true},
        {"HOST", "host", true},
        {"host", "hosu", false},  // near miss in the last letter
        {"host", "hos", false},   // a prefix is not equal
        {"[", "{", false},        // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal);
    }
    EXPECT_EQ(ascii::to_lower("ÉtÉ.BAT [X]"), "Ét\xc3\x89.bat [x]");
    EXPECT_EQ(ascii::to_upper('z'), 'Z');
    EXPECT_EQ(ascii::to_upper('{'), '{');
}

TEST(Ascii, DigitsAndHex) {
    EXPECT_TRUE(ascii::all_digits("0123456789"));
    EXPECT_TRUE(ascii::all_digits(""));
    EXPECT_FALSE(ascii::all_digits("12a"));
    EXPECT_FALSE(ascii::all_digits("\xd9\xa1"));
    for (unsigned v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ascii::hex_value(ascii::hex_digit(v)), static_cast<int>(v));
    }
    EXPECT_EQ(ascii::hex_value('F'), 15);
    EXPECT_EQ(ascii::hex_value('g'), -1);
    EXPECT_EQ(ascii::hex_value('/'), -1);
    std::string out;
    ascii::append_hex_byte(out, 0x0A);
    ascii::append_hex_byte(out, 0xFF);
    EXPECT_EQ(out, "0aff");
}

}  // namespace
}  // namespace sbx
