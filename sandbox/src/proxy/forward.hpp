// Plain forwarding: one request judged, sent to its origin, and the answer streamed back.
#pragma once

#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/context.hpp"
#include "proxy/http_request.hpp"
#include "proxy/upstream.hpp"

namespace sbx::net {

// Reads a request's head first and its body piece by piece, as it is forwarded.
using RequestParser = http::request_parser<http::buffer_body>;

// The proxy's own answer to a request it does not pass on (refused, malformed, unreachable).
using Refusal = http::response<http::string_body>;

// A plain request admitted: the head that goes upstream and a connection to the judged origin.
struct ForwardStart {
    RequestHead outgoing;
    tcp::socket upstream;
};

// The judging half of plain forwarding, the same for every protocol a request arrives in:
// target, scheme, decision and record, the outgoing head, and the upstream connection; or the
// answer that refuses the request instead.
boost::asio::awaitable<std::variant<Refusal, ForwardStart>> open_forward(const RequestHead& head,
                                                                         const ProxyContext& ctx);

// Whether the connection goes on with its next request after this exchange.
enum class Next { KeepGoing, Close };

// Forwards the request whose head `parser` has read (framing already settled), or answers it
// itself (refused, unreachable, malformed), and streams the answer to the client.
boost::asio::awaitable<Next> forward(boost::asio::ip::tcp::socket& client,
                                     boost::beast::flat_buffer& buffer, RequestParser& parser,
                                     const ProxyContext& ctx);

}  // namespace sbx::net
