// CONNECT: judging the authority, answering, and running the tunnel.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/context.hpp"
#include "proxy/http_request.hpp"

namespace sbx::net {

// Judges a CONNECT to `request_target` and answers it. On 200 the connection becomes a tunnel to
// the target; whatever the client sent behind the request (in `buffer`) goes through it first. Any
// other answer ends the connection. Returns when the connection is over.
boost::asio::awaitable<void> serve_connect(boost::asio::ip::tcp::socket client,
                                           boost::beast::flat_buffer buffer,
                                           std::string request_target, const ProxyContext& ctx);

}  // namespace sbx::net
