// The HTTP front: one client connection from its first bytes to its end.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "proxy/server/context.hpp"
#include "proxy/server/listener.hpp"

namespace sbx::proxy {

// Serves the HTTP front on `listener` (see serve_listener): CONNECT tunnels and plain
// forwarding. Returns the error that stopped it.
boost::asio::awaitable<boost::system::error_code> serve_http(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const ProxyContext> context,
    ConnectionHome home = {});

}  // namespace sbx::proxy
