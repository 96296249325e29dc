#include "network/env/command_line.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/windows.hpp"
// After windows.h, which it needs.
#include <shellapi.h>
#include "platform/wtf8.hpp"
#endif

namespace sbx::net {
namespace {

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
    {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},        // U+00A0
    {"a\xe3\x80\x80" "b", "\"a\xe3\x80\x80" "b\""},  // U+3000
    {"tab\there", "\"tab\there\""},
    {"new\nline", "\"new\nline\""},
    {"\xc2\x85", "\"\xc2\x85\""},                    // U+0085
    {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},      // U+200B is not White_Space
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
    EXPECT_EQ(build_command_line({"x", "", "y"}), R"(x "" y)");
    EXPECT_EQ(build_command_line({""}), R"("")");
}

#ifdef _WIN32
// Let Windows judge: its own splitting must give every word back.
TEST(BuildCommandLine, WindowsSplitsItBackIntoTheWords) {
    std::vector<std::string> words{"prog"};
    for (const QuoteCase& c : kQuoteCases) {
        words.push_back(c.word);
    }
    std::u16string units = platform::utf16_from_wtf8(build_command_line(words));
    std::wstring line(units.begin(), units.end());
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(static_cast<size_t>(argc), words.size());
    for (int i = 1; i < argc; ++i) {
        SCOPED_TRACE(words[i]);
        std::wstring_view arg(argv[i]);
        EXPECT_EQ(platform::wtf8_from_utf16({reinterpret_cast<const char16_t*>(arg.data()),
                                             arg.size()}),
                  words[i]);
    }
    LocalFree(argv);
}
#endif

}  // namespace
}  // namespace sbx::net
