// The pure pieces of the HTTP proxy: destination splitting, request targets, the outgoing
// request and the texts the proxy answers with.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy/wire/http2_preface.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {
namespace {

// Pins the exact results of the proxy's text-level HTTP functions, mostly as tables whose rows
// pair an input with the result or error wanted. The path of a request runs through several tests:
// authority text is split into host and port, a request head is resolved to a destination, and the
// outgoing head is built from the original head plus that destination. That order matters, so the
// forwarding tests check the resolved target before they pass it on. The remaining tests cover the
// block text, plain text answers, dates, the HTTP/2 preface, body framing and host joining. No
// state is shared between tests.
struct SplitCase {
    const char* text;
    std::uint16_t default_port;
    const char* host;  // nullptr: an error is expected
    // Error rows carry 0 here as filler, since the port is compared only when a host is expected.
    std::uint16_t port;
    const char* error;  // the message of the expected error
};

TEST(SplitHostPort, Table) {
    // Without brackets, the tail after the last ":" is a port if it is all digits: "::1" gives
    // host ":" and port 1, while "example.com:8a" stays a host with the default port. After "]:"
    // the tail must be a number, so "[::1]:8x" is an error. The first fault from the left decides
    // the message: in "70000x" the value passes 65535 before the "x" is reached, but "x70000"
    // fails on its first character.
    const SplitCase cases[] = {
        {"example.com", 443, "example.com", 443, nullptr},
        {"example.com:8443", 443, "example.com", 8443, nullptr},
        {"  example.com:80 \t", 443, "example.com", 80, nullptr},
        {"\u3000example.com:80\u2029", 443, "example.com", 80, nullptr},  // Unicode white space
        {"user:pw@example.com:81", 443, "example.com", 81, nullptr},
        {"a@b@example.com", 443, "example.com", 443, nullptr},  // the last "@" counts
        {"", 443, "", 443, nullptr},
        {"user@", 80, "", 80, nullptr},
        {"example.com:", 443, nullptr, 0, "cannot parse integer from empty string"},
        {"example.com:70000", 443, nullptr, 0, "number too large to fit in target type"},
        {"example.com:65535", 443, "example.com", 65535, nullptr},
        {"example.com:65536", 443, nullptr, 0, "number too large to fit in target type"},
        {"example.com:http", 443, "example.com:http", 443, nullptr},  // non-digit: all host
        {"example.com:8a", 443, "example.com:8a", 443, nullptr},
        {"::1", 443, ":", 1, nullptr},  // unbracketed IPv6
        {"[::1]:8443", 443, "::1", 8443, nullptr},
        {"[::1]", 443, "::1", 443, nullptr},
        {"[::1]x", 443, "::1", 443, nullptr},
        {"[::1]x:5", 443, "::1", 443, nullptr},  // only ":" right after "]" starts a port
        {"[]:80", 443, "", 80, nullptr},
        {"[::1", 443, nullptr, 0, "invalid IPv6 host"},
        {"[::1]:", 443, nullptr, 0, "cannot parse integer from empty string"},
        {"[::1]:+80", 443, "::1", 80, nullptr},
        {"[::1]:+", 443, nullptr, 0, "invalid digit found in string"},
        {"[::1]:-5", 443, nullptr, 0, "invalid digit found in string"},
        {"[::1]:8x", 443, nullptr, 0, "invalid digit found in string"},
        {"[::1]:70000x", 443, nullptr, 0, "number too large to fit in target type"},
        {"[::1]:x70000", 443, nullptr, 0, "invalid digit found in string"},
        {"[::1]:0080", 443, "::1", 80, nullptr},
        {"example.com:0", 443, "example.com", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: ") + c.text);
        auto r = split_host_port(c.text, c.default_port);
        // A null host selects the error branch, because an empty host is a valid result: "user@"
        // splits into "" and the default port 80.
        if (c.host == nullptr) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ProxyError::Kind::Request);
            EXPECT_EQ(r.error().message, c.error);
            EXPECT_EQ(r.error().display(), std::string("proxy request error: ") + c.error);
        } else {
            // ASSERT rather than EXPECT, because the lines below read the value. It leaves the
            // whole test, so later rows do not run after a failure here.
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->host, c.host);
            EXPECT_EQ(r->port, c.port);
        }
    }
}

TEST(TargetAuthority, FormsOfTheRequestTarget) {
    // The authority is cut out, not validated: "[::1" comes back as it stands, although
    // split_host_port refuses the same text. Targets that name no host, such as "/" and "*", give
    // nullopt rather than an empty string.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"example.com:443", "example.com:443"},
        {"[::1]:8443", "[::1]:8443"},
        {"[::1", "[::1"},
        {"user@example.com:443", "user@example.com:443"},
        {"http://example.com:8080/x", "example.com:8080"},
        {"/", std::nullopt},
        {"/a?b", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(target_authority(target), expected);
    }
}

// Builds an HTTP/1.1 request head for the tables below. Without fields it has no Host line, which
// the missing-host cases rely on.
RequestHead head(const char* method, const char* target,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
    RequestHead h;
    h.method_string(method);
    h.target(target);
    h.version(11);
    for (auto& [name, value] : fields) {
        // insert adds a line even when the name is already present. With set, the second Host or
        // Cookie would replace the first and the repeated-header cases would test nothing.
        h.insert(name, value);
    }
    return h;
}

TEST(RequestTarget, Table) {
    struct Case {
        RequestHead request;
        const char* scheme;
        const char* host;
        std::uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {head("GET", "http://example.com/a?b=1", {{"Host", "other.org"}}), "http", "example.com",
         80, "/a?b=1"},
        {head("GET", "/index.html", {{"Host", "example.com:8080"}}), "http", "example.com", 8080,
         "/index.html"},
        {head("GET", "/x", {{"Host", "one.org"}, {"Host", "two.org"}}), "http", "one.org", 80,
         "/x"},
        {head("GET", "https://example.com/"), "https", "example.com", 443, "/"},
        {head("GET", "ftp://example.com/f"), "ftp", "example.com", 80, "/f"},
        {head("GET", "http://[::1]:8080/v6"), "http", "::1", 8080, "/v6"},
        {head("GET", "http://user:pw@example.com:81/"), "http", "example.com", 81, "/"},
        {head("GET", "http://example.com"), "http", "example.com", 80, "/"},
        {head("GET", "http://example.com?q=1"), "http", "example.com", 80, "/?q=1"},
        {head("OPTIONS", "*", {{"Host", "example.com"}}), "http", "example.com", 80, "*"},
        {head("GET", "http://example.com/a#frag"), "http", "example.com", 80, "/a"},
        {head("GET", "http://example.com#frag"), "http", "example.com", 80, "/"},
        // Paths as origin form takes them, whichever form carries them: strict URI grammar
        // wants these escaped, clients send them as they are.
        {head("GET", "http://example.com/a|b{c}"), "http", "example.com", 80, "/a|b{c}"},
        {head("GET", "http://example.com/echo/\xc3\xa9?q=\"x\""), "http", "example.com", 80,
         "/echo/\xc3\xa9?q=\"x\""},
        {head("GET", "http://example.com/%zz"), "http", "example.com", 80, "/%zz"},
        {head("GET", "/a|b{c}", {{"Host", "example.com"}}), "http", "example.com", 80, "/a|b{c}"},
        // The authority ends at its first "/", "?" or "#", as in any URI.
        {head("GET", "http://example.com/@evil.org/"), "http", "example.com", 80, "/@evil.org/"},
        {head("GET", "http://example.com?@evil.org/"), "http", "example.com", 80, "/?@evil.org/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request.target()));
        auto r = request_target(c.request);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->scheme, c.scheme);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->path, c.path);
    }
}

TEST(RequestTarget, Errors) {
    // The first three rows fail on the Host header, the last two on the authority within the
    // target itself. A null message stands for text that is not pinned word for word.
    const std::pair<RequestHead, const char*> cases[] = {
        {head("GET", "/index.html"), "missing host header"},
        {head("GET", "/", {{"Host", "exa\x80mple.com"}}), "failed to convert header to a str"},
        {head("GET", "/", {{"Host", "example.com:"}}), "cannot parse integer from empty string"},
        {head("GET", "http://[::1/"), nullptr},          // the URI library's own text
        {head("GET", "http://exa|mple.com/"), nullptr},  // the authority stays strict
    };
    for (const auto& [request, message] : cases) {
        SCOPED_TRACE(std::string(request.target()));
        auto r = request_target(request);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ProxyError::Kind::Request);
        // The kind is checked for every row, but a library's wording may change between releases,
        // so for those rows it is enough that some message is there.
        if (message != nullptr) {
            EXPECT_EQ(r.error().message, message);
        } else {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // A tab is allowed in the Host value; the trimmed text is the host.
    auto tab = request_target(head("GET", "/", {{"Host", "example.com\t"}}));
    ASSERT_TRUE(tab.ok());
    EXPECT_EQ(tab->host, "example.com");
}

// Flattens the header in iteration order, with names as they are spelled, so one comparison
// catches a lost line, a changed order, a leftover duplicate or a respelled name.
std::vector<std::pair<std::string, std::string>> fields_of(const RequestHead& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : h) {
        out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    return out;
}

// Lines of one name keep their order and all their values; the header container groups a
// repeated name at its first place, which HTTP allows (only the order within a name matters).
TEST(ForwardRequest, DropsTheProxyHeadersAndKeepsEveryOtherLine) {
    // Both Host lines disagree with the absolute target on purpose, and one is spelled "HOST", so
    // a value or a duplicate that survives from the input shows up in the comparison.
    auto in = head("GET", "http://example.com/a?b=1",
                   {{"Proxy-Connection", "keep-alive"},
                    {"Cookie", "a=1"},
                    {"Host", "elsewhere.org"},
                    {"Proxy-Authorization", "Basic eDp5"},
                    {"X-Trace", "1"},
                    {"Cookie", "b=2"},
                    {"HOST", "again.org"}});
    // head() sets version 11. Lowering it to 10 here proves that the 11 expected below is set by
    // forward_request and not copied from the input.
    in.version(10);
    auto target = request_target(in);
    ASSERT_TRUE(target.ok());
    auto out = forward_request(in, *target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->method_string(), "GET");
    EXPECT_EQ(out->target(), "/a?b=1");
    EXPECT_EQ(out->version(), 11);
    // The two Host lines become one, made from the resolved target. Its port is written out even
    // when it is the scheme's default, hence "example.com:80".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Cookie", "a=1"},
        {"Cookie", "b=2"},
        {"Host", "example.com:80"},
        {"X-Trace", "1"},
    };
    EXPECT_EQ(fields_of(*out), expected);
}

TEST(ForwardRequest, AuthorityOfTheDestination) {
    // The resolved host has no brackets, so they must be put back: "[::1]:8080" is split into
    // "::1" and 8080, then joined to the same text again. The case of the host name is kept.
    const std::pair<RequestHead, const char*> cases[] = {
        {head("PUT", "http://[::1]:8080/up"), "[::1]:8080"},
        {head("GET", "/p", {{"Host", "Example.COM"}}), "Example.COM:80"},
        {head("GET", "/p"), nullptr},  // no host at all: request_target refuses earlier
    };
    for (const auto& [in, authority] : cases) {
        SCOPED_TRACE(std::string(in.target()));
        auto target = request_target(in);
        // The row ends here, since a failed target holds no value for forward_request to use.
        if (authority == nullptr) {
            EXPECT_FALSE(target.ok());
            continue;
        }
        ASSERT_TRUE(target.ok());
        auto out = forward_request(in, *target);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ((*out)[http::field::host], authority);
        EXPECT_EQ(out->method_string(), in.method_string());
    }
}

TEST(ForwardRequest, InvalidUriIsTheUriLibrarysError) {
    // Built by hand so that a host with a space reaches forward_request without passing through
    // request_target first.
    RequestTarget target{"http", "exa mple.com", 80, "/"};
    auto out = forward_request(head("GET", "/"), target);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ProxyError::Kind::Request);
    EXPECT_FALSE(out.error().message.empty());
}

TEST(ForwardRequest, AsteriskFormStaysAsterisk) {
    // "*" names no host, so the destination has to come from the Host line.
    auto in = head("OPTIONS", "*", {{"Host", "example.com"}});
    auto target = request_target(in);
    ASSERT_TRUE(target.ok());
    auto out = forward_request(in, *target);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->target(), "*");
    EXPECT_EQ((*out)[http::field::host], "example.com:80");
}

TEST(BlockText, FourLinesWithRuleThreeWithout) {
    // Dots and "*" pass through unchanged in both the destination and the rule.
    EXPECT_EQ(block_text("api.example.com", 443, core::DecisionReason::DenyList,
                         std::string("*.example.com")),
              "Blocked by sandbox network policy\n"
              "Destination: api.example.com:443\n"
              "Reason: deny list\n"
              "Matched rule: *.example.com\n");
    // Colons in the host are replaced with "_", so "::1" prints as "__1", while the ":" before the
    // port stays. Without a matched rule the last line is left out altogether, not printed empty.
    EXPECT_EQ(block_text("::1", 8443, core::DecisionReason::DefaultDeny, std::nullopt),
              "Blocked by sandbox network policy\n"
              "Destination: __1:8443\n"
              "Reason: not on allow list\n");
    EXPECT_EQ(
        block_text("example.com", 443, core::DecisionReason::UnsupportedProtocol, std::nullopt),
        "Blocked by sandbox network policy\n"
        "Destination: example.com:443\n"
        "Reason: unsupported protocol\n");
    EXPECT_EQ(block_text("10.0.0.1", 80, core::DecisionReason::DenyList, std::string("10.0.0.0/8")),
              "Blocked by sandbox network policy\n"
              "Destination: 10.0.0.1:80\n"
              "Reason: deny list\n"
              "Matched rule: 10.0.0.0_8\n");
}

TEST(TextResponse, PlainTextWithLengthAndDate) {
    auto res = block_response("a.org", 80, core::DecisionReason::DenyList, std::nullopt);
    EXPECT_EQ(res.result(), http::status::forbidden);
    EXPECT_EQ(res[http::field::content_type], "text/plain");
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    // The value depends on the clock, so only its presence is checked here; the format has its own
    // test below.
    EXPECT_FALSE(res[http::field::date].empty());
    auto bad = text_response(http::status::bad_request, "Missing CONNECT authority");
    EXPECT_EQ(bad.result_int(), 400);
    EXPECT_EQ(bad.body(), "Missing CONNECT authority");
}

TEST(HttpDate, ImfFixdate) {
    using namespace std::chrono;
    EXPECT_EQ(http_date(system_clock::time_point(seconds(784111777))),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 951782400 is 11016 days of 86400 seconds. Day 10957 is 1 January 2000, and 31 + 28 days more
    // lead to 29 February. The weekday follows from day 0 being a Thursday: 11016 mod 7 is 5, a
    // Tuesday.
    EXPECT_EQ(http_date(system_clock::time_point(seconds(951782400))),  // leap day
              "Tue, 29 Feb 2000 00:00:00 GMT");
    // Before the epoch the day and the time of day both count down from the next midnight.
    EXPECT_EQ(http_date(system_clock::time_point(milliseconds(-1))),
              "Wed, 31 Dec 1969 23:59:59 GMT");
    // One second short of 47482 full days, so a slip in rounding would show as 1 January 2100.
    EXPECT_EQ(http_date(system_clock::time_point(seconds(4102444799))),  // end of a century
              "Thu, 31 Dec 2099 23:59:59 GMT");
}

TEST(Http2Preface, RecognisesThePrefaceAndItsPrefixes) {
    EXPECT_TRUE(starts_like_http2_preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    // True means that nothing so far contradicts the preface, not that all of it has arrived.
    EXPECT_TRUE(starts_like_http2_preface("PRI * HT"));
    EXPECT_FALSE(starts_like_http2_preface("GET / HTTP/1.1\r\n"));
    // Differs at the fourth byte, where the preface has a space.
    EXPECT_FALSE(starts_like_http2_preface("PRIX"));
    // Empty text is formally a prefix of anything, yet it must not count as a match.
    EXPECT_FALSE(starts_like_http2_preface(""));
}

// A set of framing lines and the verdict wanted for it.
struct FramingCase {
    // Inserted in this order, a repeated name as a separate line.
    std::vector<std::pair<const char*, const char*>> lines;
    // The same lines can be sound in one direction only: a response coded just "gzip" may run
    // until the connection closes, but a request has no such end and is refused.
    bool request;
    http::error error;   // http::error{} when the framing is sound
    const char* length;  // the one Content-Length line left, or nullptr for none
};

TEST(SettleFraming, OnlyFramingThatReadsOneWayGoesOn) {
    using E = http::error;
    // The zero value is no enumerator of http::error, so it can mark the rows that expect success.
    const E ok{};
    // Equal lengths are folded into one, so "5 , 5" leaves "5", while "5, 6" is a conflict and
    // "5," is malformed because of its empty element. Transfer-Encoding must be a single line with
    // "chunked" at most once and last, and it may not stand beside Content-Length in either order.
    // Two lines are refused even where their joined list, "gzip, chunked", would pass on one line.
    const FramingCase cases[] = {
        {{}, true, ok, nullptr},
        {{{"Transfer-Encoding", "chunked"}}, true, ok, nullptr},
        {{{"Transfer-Encoding", "gzip, CHUNKED"}}, true, ok, nullptr},
        {{{"Transfer-Encoding", "gzip , chunked"}}, true, ok, nullptr},
        {{{"Transfer-Encoding", "gzip"}}, false, ok, nullptr},  // a response to its close
        {{{"Transfer-Encoding", "gzip"}}, true, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked, gzip"}}, false, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked, gzip"}}, true, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked, chunked"}}, false, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         false,
         E::bad_transfer_encoding,
         nullptr},
        {{{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         true,
         E::bad_transfer_encoding,
         nullptr},
        {{{"Transfer-Encoding", ","}}, false, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", ""}}, false, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chun ked"}}, false, E::bad_transfer_encoding, nullptr},
        // Read up to its flaw, this list ends in "chunked"; a next hop could read it whole.
        {{{"Transfer-Encoding", "chunked x"}}, true, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked;x=1"}}, false, E::bad_transfer_encoding, nullptr},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}},
         false,
         E::bad_transfer_encoding,
         nullptr},
        {{{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}},
         false,
         E::bad_transfer_encoding,
         nullptr},
        {{{"Content-Length", "5"}}, true, ok, "5"},
        {{{"Content-Length", "5"}, {"Content-Length", "5"}}, false, ok, "5"},
        {{{"Content-Length", "5 , 5"}}, true, ok, "5"},
        {{{"Content-Length", "5"}, {"Content-Length", "6"}},
         true,
         E::multiple_content_length,
         nullptr},
        {{{"Content-Length", "5, 6"}}, false, E::multiple_content_length, nullptr},
        {{{"Content-Length", "5,"}}, true, E::bad_content_length, nullptr},
        {{{"Content-Length", ""}}, true, E::bad_content_length, nullptr},
        {{{"Content-Length", "+5"}}, false, E::bad_content_length, nullptr},
        {{{"Content-Length", "0x5"}}, false, E::bad_content_length, nullptr},
        {{{"Content-Length", "99999999999999999999999"}}, false, E::bad_content_length, nullptr},
    };
    for (const auto& c : cases) {
        std::string label = c.request ? "request:" : "response:";
        http::fields fields;
        for (const auto& [name, value] : c.lines) {
            fields.insert(name, value);
            label += std::string(" [") + name + ": " + value + "]";
        }
        SCOPED_TRACE(label);
        // Changes the fields in place when it folds repeated lengths, which is why they are read
        // back below.
        auto ec = settle_framing(fields, c.request);
        // On an error the fields are not examined, so the length column means nothing in those
        // rows.
        if (c.error != ok) {
            EXPECT_EQ(ec, c.error) << ec.message();
            continue;
        }
        EXPECT_FALSE(ec) << ec.message();
        std::vector<std::string> lengths;
        // Collects every Content-Length line rather than looking one up, since a lookup would not
        // reveal a second line left behind.
        auto [first, last] = fields.equal_range(http::field::content_length);
        for (auto it = first; it != last; ++it) {
            lengths.emplace_back(it->value());
        }
        std::vector<std::string> expected;
        if (c.length) {
            expected.emplace_back(c.length);
        }
        EXPECT_EQ(lengths, expected);
    }
}

// The colon alone decides, with no check for brackets already there. Callers therefore have to
// pass the bare host, in the form split_host_port returns it.
TEST(JoinHostPort, BracketsOnlyHostsWithAColon) {
    struct Case {
        std::string_view host;
        std::uint16_t port;
        std::string_view want;
    } cases[] = {
        {"::1", 443, "[::1]:443"},
        {"example.com", 80, "example.com:80"},
        {"", 80, ":80"},
        {"10.0.0.1", 0, "10.0.0.1:0"},
        {"host", 65535, "host:65535"},
        // Already bracketed text is not altered beyond the rule.
        {"[::1]", 8080, "[[::1]]:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(join_host_port(c.host, c.port), c.want);
    }
}

}  // namespace
}  // namespace sbx::proxy
