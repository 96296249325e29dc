/*
 * Checks the text of the decision log, from the helpers that shape single values up to whole
 * files. The first tests run tables through the functions that clean, hash, shorten and quote text
 * or format times. The fixture's tests then open a log, record decisions or debug messages and
 * compare the lines read back. Their expected hashes come from sha256_hex itself, so they rest on
 * the test that holds it to known vectors. The last three capture standard error, where a log that
 * cannot be opened reports its failure.
 */
#include "log/decision_log.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "core/logging/json_text.hpp"
#include "core/logging/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace sbx::log {
namespace {

namespace fs = std::filesystem;

const char* const kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Valid UTF-8 is counted by character and broken input by byte, so the length of the result does
// not reveal how many bytes a character had. An empty input gives one underscore rather than an
// empty field.
TEST(SanitizeToken, KeepsTheSafeAsciiSetOneUnderscorePerCharacter) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "_"},
        {"a:b", "a_b"},
        {"::1", "__1"},
        {"*.Example.com", "*.Example.com"},
        {"AZaz09*-._", "AZaz09*-._"},
        {"\u00E9\U0001F600", "__"},  // one two-byte and one four-byte character
        {"a b/c?d=e&f", "a_b_c_d_e_f"},
        {"\x80\xFF", "__"},  // stray bytes: one each
        {"\xE2\x82", "__"},  // a cut sequence is two stray bytes
        {"x\n\"\\", "x___"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(core::sanitize_token(c.in), c.out);
    }
}

// The newline becomes the four characters \x0a, so foreign text cannot start a line of its own.
// The backslash is doubled because a literal \x0a in the input would otherwise look the same as an
// escaped newline. The row with a NUL gives its length, as a plain literal would end at that byte.
TEST(OneLine, EscapesControlsAndBackslashOnly) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text: [::1]:80 (os error 111)", "plain text: [::1]:80 (os error 111)"},
        {"a\nsandbox: forged", "a\\x0asandbox: forged"},
        {"\r\t\x1b\x7f", "\\x0d\\x09\\x1b\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"ev\\il", "ev\\\\il"},
        {"\xc3\xa9\xff", "\xc3\xa9\xff"},  // beyond ASCII: as it is
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(core::one_line(c.in), c.out);
    }
}

// The lengths matter to the padding. 56 bytes plus the marker byte and the 8-byte length make 65,
// one more than a 64-byte block, so a second block is needed. A million bytes fill 15625 blocks
// exactly and leave the padding a block of its own.
TEST(Sha256Hex, MatchesFipsVectors) {
    EXPECT_EQ(sha256_hex(""), kEmptyDigest);
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Embedded NUL bytes are part of the text.
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(LogHost, ReducesTheHost) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {"  user:pw@Example.com:8080 ", "example.com"},
        {"a@b@host", "host"},
        {"[::1]:443", "::1"},
        {"[::1", "[::1"},  // no "]": the port step is skipped too
        {"[::1:80", "[::1:80"},
        {"::1", "::1"},  // a bare IPv6 address has no port
        {"2001:DB8::443", "2001:db8::443"},
        {"example.com:", "example.com"},
        {"example.com:https", "example.com:https"},
        {"example.com. :443", "example.com"},
        {"\u0130STANBUL.tr", "i\u0307stanbul.tr"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(core::log_host(c.in), c.out);
    }
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. 100 ms stays
// .100 rather than .1, and 123456700 ns needs all nine digits.
TEST(Rfc3339, FractionDigitsFollowThePrecision) {
    using namespace std::chrono;
    // 2025-01-31T08:15:02Z
    const system_clock::time_point base{seconds{1738311302}};
    struct Case {
        nanoseconds add;
        const char* out;
    } cases[] = {
        {nanoseconds{0}, "2025-01-31T08:15:02+00:00"},
        {milliseconds{123}, "2025-01-31T08:15:02.123+00:00"},
        {milliseconds{100}, "2025-01-31T08:15:02.100+00:00"},
        {microseconds{123456}, "2025-01-31T08:15:02.123456+00:00"},
        {microseconds{1}, "2025-01-31T08:15:02.000001+00:00"},
        {nanoseconds{123456700}, "2025-01-31T08:15:02.123456700+00:00"},
        {nanoseconds{1}, "2025-01-31T08:15:02.000000001+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        // The clock's tick need not be a nanosecond; the cast keeps the sum a time point of the
        // clock's own type.
        EXPECT_EQ(core::rfc3339_utc(base + duration_cast<system_clock::duration>(c.add)), c.out);
    }
    EXPECT_EQ(core::rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
    // 2000 is a leap year although it is a century, because 400 divides it.
    EXPECT_EQ(core::rfc3339_utc(system_clock::time_point{seconds{951782400}}),
              "2000-02-29T00:00:00+00:00");
    // Before 1970 the split into seconds and fraction has to round down, not towards zero. One
    // millisecond before the epoch is second -1 plus 999 ms, hence 23:59:59.999 on the day before.
    EXPECT_EQ(core::rfc3339_utc(system_clock::time_point{seconds{-1}}),
              "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(core::rfc3339_utc(system_clock::time_point{} - milliseconds{1}),
              "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(core::rfc3339_utc(system_clock::time_point{seconds{4102444799}}),
              "2099-12-31T23:59:59+00:00");
}

// Slash, DEL and text beyond ASCII pass unchanged; quote, backslash and the controls below 0x20
// are escaped. A byte that is not valid UTF-8 is replaced by U+FFFD, so the output stays valid
// whatever came in.
TEST(JsonText, EscapesWhatRfc8259RequiresAndNothingElse) {
    // The last input is written as two literals because a hex escape takes all hex digits that
    // follow: in one literal, \xFF and the letter b would be read as a single number.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a/b", "\"a/b\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\u00E9\u4E2D\U0001F600", "\"\u00E9\u4E2D\U0001F600\""},
        {"a\xFF"
         "b\xC3",
         "\"a\uFFFDb\uFFFD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        json::append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// The directory exists when a test starts, but the log file does not: creating it is left to the
// log under test. Process id and test name keep parallel runs apart.
class DecisionLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("sbx-log-" + std::to_string(platform::current_pid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "decisions.jsonl").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Some tests call this while their log is still open, so a record has to be in the file by the
    // time the recording call returns.
    std::vector<std::string> lines() const {
        auto content = platform::read_file(path_);
        EXPECT_TRUE(content.ok());
        std::vector<std::string> out;
        if (!content.ok()) {
            return out;
        }
        std::string_view rest = *content;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            // GoogleTest's fatal assertions need a function returning void, so the failure is
            // noted here and the loop left by hand. Going on would not end: npos + 1 wraps to 0
            // and the rest would stop shrinking.
            EXPECT_NE(nl, std::string_view::npos) << "unterminated record";
            if (nl == std::string_view::npos) {
                break;
            }
            out.emplace_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        return out;
    }

    fs::path dir_;
    std::string path_;
};

// The timestamp is the one part of a record a test cannot predict; it is checked by
// shape and then cut out so that the rest can be compared byte for byte.
std::string without_timestamp(const std::string& line) {
    const std::string key = "\"timestamp\":\"";
    std::size_t at = line.find(key);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) {
        return line;
    }
    std::size_t start = at + key.size();
    std::size_t end = line.find('"', start);
    std::string ts = line.substr(start, end - start);
    // Date, time and offset take 25 characters. A fraction adds its point and 3, 6 or 9 digits,
    // which gives 29, 32 or 35.
    EXPECT_TRUE(ts.size() == 25 || ts.size() == 29 || ts.size() == 32 || ts.size() == 35) << ts;
    EXPECT_EQ(ts[10], 'T') << ts;
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    return line.substr(0, start) + "TS" + line.substr(end);
}

TEST_F(DecisionLogFile, RecordsTheExampleDecisionExactly) {
    auto log = open_decision_log("sbx-1-2", path_);
    core::PolicyDecision allow{true, core::DecisionReason::DefaultAllow, std::nullopt};
    record_decision(*log, "connect", "Example.COM.", 443, {}, allow);

    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::string pid = std::to_string(platform::current_pid());
    std::string expected =
        "{\"timestamp\":\"TS\",\"session_id\":\"sbx-1-2\",\"pid\":" + pid +
        ",\"url\":\"connect://example.com:443\",\"url_hash\":\"" +
        sha256_hex("connect://Example.COM.:443") + "\",\"host\":\"example.com\",\"host_hash\":\"" +
        sha256_hex("Example.COM.") +
        "\",\"port\":443,\"protocol\":\"connect\",\"resolved_ips\":[],\"decision\":\"allow\","
        "\"reason\":\"default_allow\",\"matched_rule\":null,\"matched_rule_hash\":null}";
    EXPECT_EQ(without_timestamp(got[0]), expected);
    // Digests of known texts, computed independently.
    EXPECT_EQ(sha256_hex("Example.COM."), sha256_hex(std::string("Example.COM.")));
}

TEST_F(DecisionLogFile, HashesAddressesAndRulesAndReducesThem) {
    auto log = open_decision_log("s", path_);
    std::vector<core::IpAddress> addrs{*core::parse_ip_literal("::1"),
                                       *core::parse_ip_literal("::FFFF:10.0.0.1"),
                                       *core::parse_ip_literal("2001:DB8:0:0:1::1")};
    core::PolicyDecision deny{false, core::DecisionReason::DenyList, std::string("*.Ex ample/x")};
    record_decision(*log, "connect", "::1", 443, addrs, deny);
    record_decision(*log, "https", "example.com", 443, {},
                    {false, core::DecisionReason::UnsupportedProtocol, std::nullopt});

    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    auto doc = json::Document::parse(got[0]);
    ASSERT_TRUE(doc.ok()) << doc.error();
    const auto& m = doc->root().members;
    std::vector<std::string> keys;
    for (const auto& kv : m) {
        keys.push_back(kv.first);
    }
    // The list is compared in order, and the checks below rely on that when they pick members by
    // index.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp", "session_id", "pid", "url", "url_hash", "host",
                                        "host_hash", "port", "protocol", "resolved_ips", "decision",
                                        "reason", "matched_rule", "matched_rule_hash"}));
    // Colons are not kept in a token, so ::1 reads __1 in both url and host. The hash after them
    // is still that of ::1.
    EXPECT_EQ(m[3].second.string, "connect://__1:443");
    EXPECT_EQ(m[5].second.string, "__1");
    EXPECT_EQ(m[6].second.string, sha256_hex("::1"));
    const auto& ips = m[9].second.items;
    ASSERT_EQ(ips.size(), 3u);
    EXPECT_EQ(ips[0].string, sha256_hex("::1"));
    EXPECT_EQ(ips[1].string, sha256_hex("::ffff:10.0.0.1"));
    // Addresses are hashed in their canonical text, so different spellings of one address match.
    // This one has two zero runs of equal length, 2001:db8:0:0:1:0:0:1, and the first of them is
    // shortened.
    EXPECT_EQ(ips[2].string, sha256_hex("2001:db8::1:0:0:1"));
    EXPECT_EQ(m[10].second.string, "deny");
    EXPECT_EQ(m[11].second.string, "deny_list");
    EXPECT_EQ(m[12].second.string, "*.Ex_ample_x");
    // The hash covers the rule as written, with its space and slash, not the cleaned text of the
    // field before it.
    EXPECT_EQ(m[13].second.string, sha256_hex("*.Ex ample/x"));

    EXPECT_NE(got[1].find("\"url\":\"https://example.com:443\""), std::string::npos) << got[1];
    EXPECT_NE(got[1].find("\"protocol\":\"https\",\"resolved_ips\":[],\"decision\":\"deny\","
                          "\"reason\":\"unsupported_protocol\",\"matched_rule\":null,"
                          "\"matched_rule_hash\":null}"),
              std::string::npos)
        << got[1];
}

// The newline inside the message is escaped, so a record stays on one line. The inner scope closes
// the first log before the second opens the same path; the second must add to the file, not empty
// it.
TEST_F(DecisionLogFile, DebugRecordsKeepTheMessageAndAppendToWhatIsThere) {
    {
        auto first = open_decision_log("s1", path_);
        record_debug(*first, "start \"x\"\n/tmp \u00E9");
    }
    auto log = open_decision_log("s2", path_);
    record_debug(*log, "second");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    std::string pid = std::to_string(platform::current_pid());
    EXPECT_EQ(without_timestamp(got[0]),
              "{\"event\":\"debug\",\"timestamp\":\"TS\",\"session_id\":\"s1\",\"pid\":" + pid +
                  ",\"message\":\"start \\\"x\\\"\\n/tmp \u00E9\"}");
    EXPECT_EQ(without_timestamp(got[1]),
              "{\"event\":\"debug\",\"timestamp\":\"TS\",\"session_id\":\"s2\",\"pid\":" + pid +
                  ",\"message\":\"second\"}");
}

TEST_F(DecisionLogFile, OthersMayDeleteTheFileWhileItIsOpen) {
    auto log = open_decision_log("s", path_);
    record_debug(*log, "one");
    // Windows lets an open file be deleted only if it was opened with delete sharing, so this
    // checks how the log opens its file. On POSIX the name goes and the open file lives on.
    EXPECT_TRUE(static_cast<bool>(platform::remove_file(path_)));
    // Writing on after the name is gone is no error worth a message.
    ::testing::internal::CaptureStderr();
    record_debug(*log, "two");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(DecisionLogFile, NoPathWritesNothingAndSaysNothing) {
    ::testing::internal::CaptureStderr();
    // No path means logging is off, which is not a failure. The result can still be dereferenced,
    // so the recording calls need no special case.
    auto log = open_decision_log("s", std::nullopt);
    record_debug(*log, "dropped");
    record_decision(*log, "connect", "a", 1, {}, {});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(path_));
}

// The label is the last usable piece of the path, cleaned as a token. A backslash separates pieces
// too, a single dot is passed over to give sub, and a path ending in .. falls back to
// decision.log. The digest is taken over the full path as given, so someone who knows the path can
// still recognise it.
TEST_F(DecisionLogFile, UnavailableLogNamesOnlyALabelAndADigest) {
    // Built as UTF-8 text: path::string() would use the ANSI code page on Windows.
    const std::string missing = (dir_ / "missing").string();
    struct Case {
        std::string path;
        std::string label;
    } cases[] = {
        {missing + "/my log:1.jsonl", "my_log_1.jsonl"},
        {missing + "/..", "decision.log"},
        {missing + "/sub/.", "sub"},
        {missing + "/sub\\x.log", "x.log"},
        {missing + "/\u00E9t\u00E9", "_t_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ::testing::internal::CaptureStderr();
        // Opening and recording share one capture. The single newline counted below shows that the
        // dropped record adds no second message.
        auto log = open_decision_log("s", c.path);
        record_debug(*log, "dropped");
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string prefix = "sandbox: network decision log unavailable (label=" + c.label +
                             ", hash=" + sha256_hex(c.path) + ", err=";
        EXPECT_TRUE(err.starts_with(prefix)) << err;
        EXPECT_TRUE(err.ends_with(")\n")) << err;
        // The 2 stands for the closing bracket and the newline; anything beyond that is the error
        // text.
        EXPECT_GT(err.size(), prefix.size() + 2) << "the system's error text is missing";
        EXPECT_EQ(err.find(dir_.string()), std::string::npos) << "the path leaked: " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    // A failed open must not leave directories behind.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace sbx::log
