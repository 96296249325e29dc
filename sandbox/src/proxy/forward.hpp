// Plain forwarding: one request judged, sent to its origin, and the answer streamed back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/context.hpp"
#include "proxy/http_request.hpp"

namespace sbx::net {

// Reads a request's head first and its body piece by piece, as it is forwarded.
using RequestParser = http::request_parser<http::buffer_body>;

// Whether the connection goes on with its next request after this exchange.
enum class Next { KeepGoing, Close };

// Forwards the request whose head `parser` has read (framing already settled), or answers it
// itself (refused, unreachable, malformed), and streams the answer to the client.
boost::asio::awaitable<Next> forward(boost::asio::ip::tcp::socket& client,
                                     boost::beast::flat_buffer& buffer, RequestParser& parser,
                                     const ProxyContext& ctx);

}  // namespace sbx::net
