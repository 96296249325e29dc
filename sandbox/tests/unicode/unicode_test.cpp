#include "common/unicode.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace sbx::text {
namespace {

TEST(Unicode, TablesCarryTheirVersion) {
    // The tables are generated, not hand-kept: a version must be recorded.
    EXPECT_FALSE(unicode_version().empty());
    EXPECT_NE(unicode_version().find('.'), std::string_view::npos);
}

TEST(Unicode, WhiteSpaceIsThePropertyNotIsspace) {
    struct Case {
        char32_t c;
        bool white;
    } cases[] = {
        {U'\t', true},
        {U'\n', true},
        {U'\v', true},
        {U'\f', true},
        {U'\r', true},
        {U' ', true},
        {0x85, true},
        {0xA0, true},
        {0x1680, true},
        {0x2000, true},
        {0x200A, true},
        {0x2028, true},
        {0x2029, true},
        {0x202F, true},
        {0x205F, true},
        {0x3000, true},
        // Near misses: file/group/record/unit separators (space to some libraries),
        // zero-width space, the Mongolian vowel separator (White_Space until 6.3), BOM.
        {0x1C, false},
        {0x1F, false},
        {0x200B, false},
        {0x180E, false},
        {0xFEFF, false},
        {U'a', false},
        {0x200C, false},
        {0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white);
    }
}

TEST(Unicode, TrimRemovesOnlyWhiteSpaceAtTheEnds) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t a b \r\n", "a b"},
        {"\u3000\u00A0example.com\u2029\u0085", "example.com"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},
        {"\x1Fx\x1C", "\x1Fx\x1C"},
        // Invalid bytes are never white space, and a lone continuation byte or a cut
        // sequence at either end must not be taken for the tail of a space character.
        {" \x80 ", "\x80"},
        {"\xE3\x80 ", "\xE3\x80"},
        {"\x80\x80\x80\x80\x80 x", "\x80\x80\x80\x80\x80 x"},
        // Overlong encoding of a space: not a space.
        {"\xC0\xA0x", "\xC0\xA0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.out);
    }
}

TEST(Unicode, TrimReturnsAViewIntoItsInput) {
    std::string s = "  abc  ";
    std::string_view t = trim(s);
    EXPECT_EQ(t.data(), s.data() + 2);
    EXPECT_EQ(t.size(), 3u);
}

TEST(Unicode, LowerUsesFullMappings) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Example.COM", "example.com"},
        {"\u00C0\u00DE", "\u00E0\u00FE"},
        // SpecialCasing: I with dot above becomes i + combining dot (two code points).
        {"\u0130", "i\u0307"},
        {"\u1E9E", "\u00DF"},          // capital sharp s
        {"\u212A", "k"},               // Kelvin sign
        {"\u2126", "\u03C9"},          // Ohm sign
        {"\U00010400", "\U00010428"},  // Deseret, four-byte sequences
        {"\u01C5", "\u01C6"},          // title case Dz
        {"\u00DF", "\u00DF"},          // already lower
        {"\u4E2D\u6587", "\u4E2D\u6587"},
        // Invalid bytes pass unchanged, the rest is still mapped.
        {"A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

TEST(Unicode, LowerAppliesFinalSigma) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"\u03A3", "\u03C3"},  // alone: not final
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
        {"\u039F\u03A3 \u039F", "\u03BF\u03C2 \u03BF"},  // end of a word
        {"\u039F\u03A3\u039F", "\u03BF\u03C3\u03BF"},    // inside a word
        {"\u03A3\u039F", "\u03C3\u03BF"},                // start of a word
        // Case-ignorables (apostrophe, combining acute) are skipped on both sides.
        {"A'\u03A3", "a'\u03C2"},
        {"A\u03A3\u0301", "a\u03C2\u0301"},
        {"A\u03A3'B", "a\u03C3'b"},
        {"1\u03A3", "1\u03C3"},  // a digit is not cased
        {"A\u03A3\u03A3", "a\u03C3\u03C2"},
        {"\xFF\u03A3", "\xFF\u03C3"},    // invalid byte before: not cased
        {"A\u03A3\xFF", "a\u03C2\xFF"},  // invalid byte after: not cased
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

TEST(Unicode, UpperUsesFullMappings) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"path", "PATH"},      {"Stra\u00DFe", "STRASSE"},       {"\uFB03", "FFI"},
        {"\u0149", "\u02BCN"}, {"\u0390", "\u0399\u0308\u0301"}, {"\u03C2", "\u03A3"},
        {"\u0131", "I"},  // dotless i
        {"\u01C6", "\u01C4"},  {"\U00010428", "\U00010400"},     {"a\x80z", "A\x80Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_upper(c.in), c.out);
    }
}

TEST(Unicode, LowerIntoABufferReportsTheFullLength) {
    std::array<char, 8> buf{};
    EXPECT_EQ(to_lower_into("ABC", buf), 3u);
    EXPECT_EQ(std::string_view(buf.data(), 3), "abc");
    // Expanding mapping: 2 bytes in, 3 out.
    EXPECT_EQ(to_lower_into("\u0130", buf), 3u);
    EXPECT_EQ(std::string_view(buf.data(), 3), "i\u0307");
    std::array<char, 2> small{};
    EXPECT_EQ(to_lower_into("ABCDE", small), 5u);
    EXPECT_EQ(std::string_view(small.data(), 2), "ab");
}

TEST(Unicode, ValidUtf8IsStrict) {
    struct Case {
        std::string in;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\u00E9\u4E2D\U0010FFFF", true},
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xFE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    }
}

}  // namespace
}  // namespace sbx::text
