// The SOCKS5 front end: no authentication, CONNECT only.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/matcher/matcher.hpp"
#include "log/decision_log.hpp"

namespace sbx::net {

// Accepts clients until the process ends; each client is a task of its own that judges,
// records and relays its CONNECT request. `own_endpoints` are the proxy's listeners, which no
// client may be connected to.
boost::asio::awaitable<void> serve_socks5(
    boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const DestinationMatcher> matcher,
    std::shared_ptr<DecisionLog> log,
    std::vector<boost::asio::ip::tcp::endpoint> own_endpoints = {});

}  // namespace sbx::net
