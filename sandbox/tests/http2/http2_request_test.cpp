// HTTP/2 request heads as HTTP/1.1 heads: what the request line, "host" and the other fields
// become, where the destination then lies for the proxy's own reading of the head, and which
// heads are refused as malformed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/wire/http2_request.hpp"

namespace sbx::proxy {
namespace {

using Fields = std::vector<Http2Field>;

// "METHOD target" and "name: value" lines, as the head would go on the wire.
std::string render(const RequestHead& head) {
    std::string out = std::string(head.method_string()) + " " + std::string(head.target()) + "\n";
    // Names keep the spelling the head stores and the order it iterates in, so the expected texts
    // pin both: "Host" where the field was made from :authority, "host" where the client's own
    // field went through.
    for (const auto& f : head) {
        out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    return out;
}

// "scheme host port path" of request_target, or its error's display text.
std::string destination(const RequestHead& head) {
    auto t = request_target(head);
    // A converted head may still be one that request_target refuses, so the error becomes text to
    // compare rather than a test failure. CONNECT to "[::1" converts, and its row then expects
    // "proxy request error: invalid IPv6 host".
    if (!t) {
        return t.error().display();
    }
    return t->scheme + " " + t->host + " " + std::to_string(t->port) + " " + t->path;
}

// A complete, acceptable request that many rows extend by a field or two, so that a refusal can be
// put down to what the row added.
const Fields kGet = {{":method", "GET"},
                     {":scheme", "http"},
                     {":authority", "example.com:8080"},
                     {":path", "/a?b=1"}};

// Extras go at the end because pseudo-headers must come before regular fields; put in front, they
// would have rows refused for their order instead of for the fault under test. This can only add
// fields, so rows that lack or change a pseudo-header spell out their whole list.
Fields get_with(Fields extra) {
    Fields out = kGet;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

struct Converted {
    const char* label;
    Fields fields;
    // Handed to the conversion beside the fields, since they alone don't tell whether a body
    // follows. With true, a POST without content-length gains "Transfer-Encoding: chunked", one
    // with content-length 5 gains nothing, and neither does CONNECT.
    bool has_body;
    // The whole text is compared, so a field that should have been dropped shows up as a
    // difference: "te: trailers" must leave no line behind.
    const char* head;         // render() of the result
    const char* destination;  // destination() of the result
};

TEST(Http1RequestHead, ConvertsWellFormedHeads) {
    // Host made from :authority comes first, then the remaining fields in the client's order.
    // Cookie fields are the exception: "a=1", an empty one and "b=2" become the single "Cookie:
    // a=1; b=2" at the place of the first, ahead of the x-a that stood between them, and the empty
    // one leaves no separator. A host field that matches :authority except in case is not
    // repeated.
    const Converted cases[] = {
        {"absolute form from :authority", get_with({{"accept", "*/*"}}), false,
         "GET http://example.com:8080/a?b=1\nHost: example.com:8080\naccept: */*\n",
         "http example.com 8080 /a?b=1"},
        {"no :authority: origin form with the client's host",
         {{":method", "GET"}, {":scheme", "http"}, {":path", "/x"}, {"host", "h.example:81"}},
         false,
         "GET /x\nhost: h.example:81\n",
         "http h.example 81 /x"},
        {"no :authority and no host: the HTTP/1 answer follows",
         {{":method", "GET"}, {":scheme", "http"}, {":path", "/x"}},
         false,
         "GET /x\n",
         "proxy request error: missing host header"},
        {"https as a plain request keeps its scheme for the refusal",
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}},
         false,
         "GET https://example.com/\nHost: example.com\n",
         "https example.com 443 /"},
        {"host equal to :authority but for case goes once",
         get_with({{"host", "EXAMPLE.com:8080"}, {"accept", "*/*"}}), false,
         "GET http://example.com:8080/a?b=1\nHost: example.com:8080\naccept: */*\n",
         "http example.com 8080 /a?b=1"},
        {"a tab inside a value, and bytes beyond ASCII, go on as they are",
         get_with({{"x-a", "1\t2"}, {"x-name", "J\xc3\xbcrgen"}}), false,
         "GET http://example.com:8080/a?b=1\nHost: example.com:8080\nx-a: 1\t2\n"
         "x-name: J\xc3\xbcrgen\n",
         "http example.com 8080 /a?b=1"},
        {"cookie crumbs joined where the first stood",
         get_with({{"cookie", "a=1"}, {"x-a", "1"}, {"cookie", ""}, {"cookie", "b=2"}}), false,
         "GET http://example.com:8080/a?b=1\nHost: example.com:8080\nCookie: a=1; b=2\nx-a: 1\n",
         "http example.com 8080 /a?b=1"},
        {"te: trailers is for this hop only", get_with({{"te", "trailers"}}), false,
         "GET http://example.com:8080/a?b=1\nHost: example.com:8080\n",
         "http example.com 8080 /a?b=1"},
        {"a body without a length goes chunked",
         {{":method", "POST"}, {":scheme", "http"}, {":authority", "e.example"}, {":path", "/s"}},
         true,
         "POST http://e.example/s\nHost: e.example\nTransfer-Encoding: chunked\n",
         "http e.example 80 /s"},
        {"a body with its length keeps it",
         {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "e.example"},
          {":path", "/s"},
          {"content-length", "5"}},
         true,
         "POST http://e.example/s\nHost: e.example\ncontent-length: 5\n",
         "http e.example 80 /s"},
        {"OPTIONS * asks the server as a whole",
         {{":method", "OPTIONS"}, {":scheme", "http"}, {":authority", "e.example"}, {":path", "*"}},
         false,
         "OPTIONS *\nHost: e.example\n",
         "http e.example 80 *"},
        {"CONNECT: method and authority only",
         {{":method", "CONNECT"}, {":authority", "example.com:443"}, {"user-agent", "t"}},
         true,
         "CONNECT example.com:443\nHost: example.com:443\nuser-agent: t\n",
         "http example.com 443 /"},
        {"CONNECT to an unclosed IPv6 literal reaches the HTTP/1 refusal",
         {{":method", "CONNECT"}, {":authority", "[::1"}},
         true,
         "CONNECT [::1\nHost: [::1\n",
         "proxy request error: invalid IPv6 host"},
        {"an extension method passes as written",
         {{":method", "PROPFIND"},
          {":scheme", "http"},
          {":authority", "e.example"},
          {":path", "/"}},
         false,
         "PROPFIND http://e.example/\nHost: e.example\n",
         "http e.example 80 /"},
    };
    for (const auto& c : cases) {
        // The label is added to each failure message in this pass, which is the way to tell which
        // row of the table failed.
        SCOPED_TRACE(c.label);
        auto r = http1_request_head(c.fields, c.has_body);
        // This has to be an ASSERT: the lines below dereference r, which holds no head after an
        // error. A failure therefore ends the whole test, and later rows don't run.
        ASSERT_TRUE(r.ok()) << r.error().display();
        // The version is major times ten plus minor, so 11 is HTTP/1.1.
        EXPECT_EQ(r->version(), 11u);
        // render() returns a std::string, so this compares text; two plain char pointers would be
        // compared by address.
        EXPECT_EQ(render(*r), c.head);
        EXPECT_EQ(destination(*r), c.destination);
    }
}

// A request that must not be converted, with the reason expected for it.
struct Refused {
    const char* label;
    Fields fields;
    // Compared with the error's message member, not with the text from display() that
    // destination() uses.
    const char* message;
};

TEST(Http1RequestHead, RefusesMalformedHeads) {
    // Some rows have more than one fault and so fix which is reported first: GET with :status also
    // lacks :scheme and :path, yet the pseudo-header is what is named. Others mark the near side
    // of a limit: 18446744073709551616 is 2^64, one more than 64 bits can hold, and content-length
    // given twice is refused even when both say 5. A tab is refused at the end of a value, while
    // the table above accepts one in the middle. A host field can't stand in for :authority with
    // CONNECT, though it can with GET.
    const Refused cases[] = {
        {"pseudo-header after a regular field",
         {{":method", "GET"}, {":scheme", "http"}, {"accept", "*/*"}, {":path", "/"}},
         "pseudo-header field after a regular field"},
        {"response pseudo-header",
         {{":method", "GET"}, {":status", "200"}},
         "pseudo-header field not allowed in a request"},
        {"extended CONNECT's :protocol",
         {{":method", "CONNECT"}, {":protocol", "websocket"}, {":authority", "e.example"}},
         "pseudo-header field not allowed in a request"},
        {"repeated :path",
         {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":path", "/b"}},
         "repeated pseudo-header field"},
        {"no :method", {{":scheme", "http"}, {":path", "/"}}, "missing :method"},
        {"method with a space",
         {{":method", "GE T"}, {":scheme", "http"}, {":path", "/"}},
         "invalid :method"},
        {"no :path", {{":method", "GET"}, {":scheme", "http"}}, "missing :scheme or :path"},
        {"no :scheme", {{":method", "GET"}, {":path", "/"}}, "missing :scheme or :path"},
        {"scheme with a space",
         {{":method", "GET"}, {":scheme", "ht tp"}, {":path", "/"}},
         "invalid :scheme"},
        {"CONNECT with :path",
         {{":method", "CONNECT"}, {":authority", "e.example:443"}, {":path", "/"}},
         "CONNECT with :scheme or :path"},
        {"CONNECT with :scheme",
         {{":method", "CONNECT"}, {":authority", "e.example:443"}, {":scheme", "http"}},
         "CONNECT with :scheme or :path"},
        {"CONNECT without :authority", {{":method", "CONNECT"}}, "CONNECT without :authority"},
        {"CONNECT with only a host field",
         {{":method", "CONNECT"}, {"host", "e.example:443"}},
         "CONNECT without :authority"},
        {"connection", get_with({{"connection", "keep-alive"}}),
         "connection-specific header field"},
        {"proxy-connection", get_with({{"proxy-connection", "close"}}),
         "connection-specific header field"},
        {"keep-alive", get_with({{"keep-alive", "5"}}), "connection-specific header field"},
        {"transfer-encoding", get_with({{"transfer-encoding", "chunked"}}),
         "connection-specific header field"},
        {"upgrade", get_with({{"upgrade", "h2c"}}), "connection-specific header field"},
        {"te other than trailers", get_with({{"te", "gzip"}}), "connection-specific header field"},
        {"upper-case name", get_with({{"Accept", "*/*"}}), "invalid header field"},
        {"empty name", get_with({{"", "x"}}), "invalid header field"},
        {"name with a colon inside", get_with({{"a:b", "x"}}), "invalid header field"},
        {"value smuggling a second line", get_with({{"x-a", "1\r\nx-evil: 1"}}),
         "invalid header field"},
        {"value with NUL", get_with({{"x-a", std::string{'1', '\0', '2'}}}),
         "invalid header field"},
        // HTTP/2 forbids only NUL, CR and LF; an HTTP/1.1 origin may read any other control
        // character (form feed, vertical tab, DEL) as white space or as the end of a field.
        {"value with a form feed", get_with({{"x-a", "1\f2"}}), "invalid header field"},
        {"value with a vertical tab", get_with({{"x-a", "1\v2"}}), "invalid header field"},
        {"value with an escape", get_with({{"x-a", "1\x1b[2"}}), "invalid header field"},
        {"value with DEL", get_with({{"x-a", "1\x7f"}}), "invalid header field"},
        {"content-length that is no number", get_with({{"content-length", "5x"}}),
         "invalid content-length"},
        {"content-length twice", get_with({{"content-length", "5"}, {"content-length", "5"}}),
         "invalid content-length"},
        {"empty content-length", get_with({{"content-length", ""}}), "invalid content-length"},
        {"content-length past 64 bits", get_with({{"content-length", "18446744073709551616"}}),
         "invalid content-length"},
        {"value with a leading space", get_with({{"x-a", " 1"}}), "invalid header field"},
        {"value with a trailing tab", get_with({{"x-a", "1\t"}}), "invalid header field"},
        {"authority with a path in it",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", "e.example/x"}, {":path", "/"}},
         "invalid :authority"},
        {"authority with a space",
         {{":method", "CONNECT"}, {":authority", "e.example 443"}},
         "invalid :authority"},
        {"empty authority",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", ""}, {":path", "/"}},
         "invalid :authority"},
        {"path without its slash",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", "e.example"}, {":path", "x"}},
         "invalid :path"},
        {"path with a space: a second request line",
         {{":method", "GET"},
          {":scheme", "http"},
          {":authority", "e.example"},
          {":path", "/ HTTP/1.1"}},
         "invalid :path"},
        {"asterisk outside OPTIONS",
         {{":method", "GET"}, {":scheme", "http"}, {":authority", "e.example"}, {":path", "*"}},
         "invalid :path"},
        {"host naming another destination", get_with({{"host", "other.example:8080"}}),
         "host header field differs from :authority"},
        {"host without the port :authority carries", get_with({{"host", "example.com"}}),
         "host header field differs from :authority"},
        {"two host fields",
         {{":method", "GET"},
          {":scheme", "http"},
          {":path", "/"},
          {"host", "a.example"},
          {"host", "b.example"}},
         "repeated host header field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // has_body is false for every row, so these refusals, the content-length ones included,
        // come from the fields alone.
        auto r = http1_request_head(c.fields, false);
        // If a head is accepted by mistake, its rendered text goes into the failure message.
        // ASSERT stops there because r.error() below needs an error to read.
        ASSERT_FALSE(r.ok()) << render(*r);
        // The kind is checked as well as the message, so the right words under another kind of
        // error would still fail.
        EXPECT_EQ(r.error().kind, ProxyError::Kind::Request);
        EXPECT_EQ(r.error().message, c.message);
    }
}

}  // namespace
}  // namespace sbx::proxy
