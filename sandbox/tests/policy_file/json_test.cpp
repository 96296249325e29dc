/*
 * Tests the JSON layer below the policy readers: text is parsed into a tree of nodes or refused
 * with a message that gives line and column. Object members stay a list of pairs, so duplicates
 * survive parsing and are merged only when the tree is written. The document can still locate a
 * node after parsing, which lets a typed reader report a wrong type at its place. The compact
 * writer sorts keys and keeps long integers digit for digit.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace sbx::json {
namespace {

// Keeping both "a" members leaves it to the reader of the tree to refuse a duplicate or to take
// the last one.
TEST(JsonDocument, KeepsDuplicateMembersInOrder) {
    auto doc = Document::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const auto& m = doc->root().members;
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, "a");
    EXPECT_EQ(m[2].first, "a");
    EXPECT_EQ(m[2].second.uint_value, 3u);
}

// Lines and columns count from 1: in the first row the object takes seven columns and the space
// one, so the stray "x" is column 9. A byte order mark is not skipped and fails at the very start.
TEST(JsonDocument, SyntaxErrorsNameProblemAndPlace) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"a":1} x)", "trailing characters at line 1 column 9"},
        {"{\"a\":\n  tru}", "at line 2 column"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "at line 1 column 1"},
        {"[1,2", "EOF while parsing a value"},
        // A number beyond the range of a double is refused, not read as infinity (which
        // no JSON text can write back).
        {"[1e310]", "number out of range at line 1 column"},
        {"{\"x\":-1e400}", "number out of range at line 1 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = Document::parse(c.text);
        ASSERT_FALSE(doc.ok());
        EXPECT_NE(doc.error().find(c.error), std::string::npos) << doc.error();
    }
}

TEST(JsonDocument, IntegersBeyond64BitsAreNamedWithTheirDigits) {
    // A typed reader refuses them as integers it cannot hold, naming the number as written.
    const std::string digits(400, '9');
    for (const std::string& number : {std::string("123456789012345678901234567890"),
                                      std::string("-9223372036854775809"), digits}) {
        SCOPED_TRACE(number);
        auto doc = Document::parse("[" + number + "]");
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_EQ(describe(doc->root().items[0]), "integer `" + number + "`");
        EXPECT_EQ(write_compact(doc->root()), "[" + number + "]");
    }
}

TEST(JsonDocument, TrailingWhiteSpaceIsAccepted) {
    EXPECT_TRUE(Document::parse(" {\"a\":[]} \r\n\t ").ok());
}

TEST(JsonDocument, DepthLimitIs128Levels) {
    // Builds brackets nested to the given depth, such as "[[[]]]" for 3.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(Document::parse(nested(128)).ok());
    auto deep = Document::parse(nested(129));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
}

TEST(JsonDocument, LocatesValuesForLaterErrors) {
    auto doc = Document::parse("{\"a\": 1,\n \"b\": null}");
    ASSERT_TRUE(doc.ok());
    const Node& b = doc->root().members[1].second;
    // On the second line a space, the quoted key, the colon and another space fill six columns, so
    // the null starts at 7.
    EXPECT_EQ(doc->invalid_type(b, "a boolean"),
              "invalid type: null, expected a boolean at line 2 column 7");
}

// Keys sort by byte value, which puts "Z" before "_" before "a", and the last duplicate wins.
// Doubles keep a fraction, so 1e2 becomes 100.0 and does not turn into an integer. Slashes stay
// bare, control characters are escaped, and other characters are written as UTF-8.
TEST(JsonWriter, CompactWithSortedKeysAndExactIntegers) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({ "deny": [], "allow": ["a"], "version": 1 })",
         R"({"allow":["a"],"deny":[],"version":1})"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"([18446744073709551615,-9223372036854775808,1.5,1.0,true,null])",
         R"([18446744073709551615,-9223372036854775808,1.5,1.0,true,null])"},
        {R"("a/b\u0001\"\\\n\u00e9")", "\"a/b\\u0001\\\"\\\\\\n\xC3\xA9\""},
        {R"({"Z":0,"a":0,"_":0})", R"({"Z":0,"_":0,"a":0})"},
        // Integers beyond 64 bits keep their digits; numbers with a fraction or an
        // exponent are doubles as before.
        {R"([-9223372036854775809,18446744073709551616,123456789012345678901234567890])",
         R"([-9223372036854775809,18446744073709551616,123456789012345678901234567890])"},
        {R"({"m":1e2,"k":12345678901234567890123.0})", R"({"k":1.2345678901234568e22,"m":100.0})"},
        // A long number in exponent form is the double nearest to it, so that what is
        // written reads back as the same number.
        {R"([-277777777777777773e2,0.30000000000000004441,2.2250738585072011e-308])",
         R"([-27777777777777778688.0,0.30000000000000004,2.225073858507201e-308])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto doc = Document::parse(c.in);
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_EQ(write_compact(doc->root()), c.out);
        // The output must be a fixed point: parsing and writing it again changes nothing.
        auto again = Document::parse(c.out);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(write_compact(again->root()), c.out);
    }
}

}  // namespace
}  // namespace sbx::json
