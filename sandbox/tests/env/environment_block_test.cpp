#include "core/env/environment_block.hpp"

#include <gtest/gtest.h>

#include "common/wtf8.hpp"

namespace sbx::core {
namespace {

TEST(EnvironmentEntries, UpperCaseOrderThenExactBytes) {
    ChildEnvironment env{{"Path", "old"},  {"PATH", "new"},        {"a_b", "2"},
                         {"aB", "1"},      {"ABC", "3"},           {"AB", "0"},
                         {"=C:", "C:\\w"}, {"z", "last"},          {"\xc3\x9f", "sharp-s"},
                         {"SS", "ss"},     {"\xc3\xa9", "e-acute"}};
    std::vector<std::string> expected{
        "=C:=C:\\w",  // "=" sorts before letters
        "AB=0",       // AB, then aB: equal upper-cased, exact bytes decide
        "aB=1",
        "ABC=3",     // the shorter text first on a common prefix
        "a_b=2",     // "_" (U+005F) after the letters
        "PATH=new",  // PATH before Path
        "Path=old",
        "SS=ss",  // ß upper-cases to SS: equal keys, exact bytes decide
        "\xc3\x9f=sharp-s",
        "z=last",
        "\xc3\xa9=e-acute",  // É is beyond ASCII
    };
    EXPECT_EQ(block_entries(env), expected);
}

TEST(EnvironmentBlock, NulAfterEachEntryAndOneMore) {
    ChildEnvironment env{{"B", "2"}, {"A", ""}};
    EXPECT_EQ(build_environment_block(env), std::u16string(u"A=\0B=2\0\0", 8));
    // Lone surrogates carried in WTF-8 come back as the same units.
    ChildEnvironment odd{{"X", text::wtf8_from_utf16(std::u16string(1, u'\xD800'))}};
    EXPECT_EQ(build_environment_block(odd), std::u16string(u"X=\xD800\0\0", 5));
    EXPECT_EQ(build_environment_block({}), std::u16string(2, u'\0'));
}

TEST(Wtf8, RoundTripsAnyUtf16) {
    const std::u16string cases[] = {
        u"plain",
        u"\u00e9\u4e2d",
        u"\U0001F600",
        std::u16string(1, u'\xDC00'),
        std::u16string(u"a\xD83D"
                       "b"),
        std::u16string(u"\xDE00\xD83D"),
        u"",
    };
    for (const std::u16string& c : cases) {
        std::string wtf8 = text::wtf8_from_utf16(c);
        EXPECT_EQ(text::utf16_from_wtf8(wtf8), c);
    }
    EXPECT_EQ(text::wtf8_from_utf16(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // Bytes that start no sequence become U+FFFD.
    EXPECT_EQ(text::utf16_from_wtf8("a\xff"
                                    "b\xc0\x80"),
              u"a\uFFFDb\uFFFD\uFFFD");
}

}  // namespace
}  // namespace sbx::core
