// The HTTP proxy server: CONNECT tunnels and plain forwarding on one listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/matcher/matcher.hpp"
#include "log/decision_log.hpp"

namespace sbx::net {

// Built once per proxy process and shared by every connection: the matcher is only read,
// the log orders its own writes, the session identifier and endpoints never change.
struct HttpProxyContext {
    std::shared_ptr<const DestinationMatcher> matcher;
    std::shared_ptr<DecisionLog> log;
    std::string session_id;
    // The proxy's own listening endpoints, never a destination.
    std::vector<boost::asio::ip::tcp::endpoint> own_endpoints;
};

// Accepts connections until the listener itself fails; every connection is a task of its own
// on a strand of the listener's executor. Returns the error that stopped the server.
boost::asio::awaitable<boost::system::error_code> serve_http(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const HttpProxyContext> context);

}  // namespace sbx::net
