// The pure side of the HTTP proxy: where a request goes, what goes upstream, and the
// answers the proxy writes itself. No sockets here, so all of it is testable as plain
// functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "common/result.hpp"
#include "core/matcher/decision.hpp"
#include "proxy/proxy_error.hpp"

namespace sbx::net {

namespace http = boost::beast::http;

// The head of an incoming or outgoing request; bodies are streamed separately.
using RequestHead = http::request_header<>;

// The destination of a plain (non-CONNECT) request.
struct RequestTarget {
    std::string scheme;  // as written, "http" when the request URI has none
    std::string host;    // as split_host_port returns it: no brackets, no port
    std::uint16_t port = 0;
    std::string path;  // path and query, "/" when the URI has none
};

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host", "host:port", "[v6]", "[v6]:port", dropping user information before the
// last "@". Errors (kind Request) carry the integer reader's texts: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target
// type", or "invalid IPv6 host" for a "[" without "]".
Result<HostPort, ProxyError> split_host_port(std::string_view text, std::uint16_t default_port);

// "host:port", or "[host]:port" when the host holds a ":": split_host_port's inverse.
std::string join_host_port(std::string_view host, std::uint16_t port);

// The authority of a request target, when it has one: the whole text of an authority-form
// target ("host:port"), the authority of an absolute URI. Origin form, "*" and absolute
// URIs without an authority have none.
std::optional<std::string> target_authority(std::string_view target);

Result<RequestTarget, ProxyError> request_target(const RequestHead& request);

// The request that goes upstream: same method, origin-form target, HTTP/1.1, every header
// line of the incoming request in order except the proxy's own two, and "host" set to
// the destination's authority (port always written). Lines of one name keep their order;
// the header container groups them at the place of the first.
Result<RequestHead, ProxyError> forward_request(const RequestHead& request,
                                                const RequestTarget& target);

// Makes sure the next hop finds the end of a message's body where the proxy finds it: one
// Transfer-Encoding line whose codings hold "chunked" once, as the last (a request must end
// in it; a response without it runs to the end of the connection), and no Content-Length
// beside it; or Content-Length lines that all agree, which go on as that one length. Anything
// else could be read two ways and must not be passed on. The error is the HTTP library's own
// (bad Transfer-Encoding, bad or multiple Content-Length).
boost::system::error_code settle_framing(http::fields& fields, bool request);

// Whether settle_framing (or the parser) refused a message for its framing: from an origin,
// a fault of the origin's (502), not of the exchange.
bool is_framing_error(const boost::system::error_code& ec);

// How a final response head goes on to the client. Answers to HEAD and 1xx, 204 and 304
// answers end with their head, whatever framing they name (RFC 9112 section 6.3); any other
// must frame its body one way (settle_framing, whose error this returns). An HTTP/1.0 client
// cannot read chunks: it gets the body raw, ended by closing. The connection goes on only
// when the client and the origin both keep it and the body does not run to the origin's end
// of the connection (`runs_to_eof`, the parser's need_eof), and never after 101. The head is
// edited to say what the proxy will do.
struct ResponsePlan {
    bool bodiless = false;
    bool keep = false;
};
Result<ResponsePlan, boost::system::error_code> plan_response(
    http::response<http::buffer_body>& res, bool head_request, unsigned client_version,
    bool client_keep_alive, bool runs_to_eof);

// "host:port" of the block text and its four lines.
std::string block_text(std::string_view host, std::uint16_t port, DecisionReason reason,
                       const std::optional<std::string>& matched_rule);

http::response<http::string_body> text_response(http::status status, std::string text);
http::response<http::string_body> block_response(std::string_view host, std::uint16_t port,
                                                 DecisionReason reason,
                                                 const std::optional<std::string>& matched_rule);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the Date header.
std::string http_date(std::chrono::system_clock::time_point when);

// True when a connection's first bytes are the HTTP/2 connection preface (or a prefix of
// it that is all there is so far): the point where a server branches to HTTP/2.
bool starts_like_http2_preface(std::string_view first_bytes);

}  // namespace sbx::net
