// Where a plain HTTP request goes and the head that goes upstream: pure, no sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "common/result.hpp"
#include "proxy/wire/proxy_error.hpp"

namespace sbx::proxy {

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

}  // namespace sbx::proxy
