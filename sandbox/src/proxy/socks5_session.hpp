// One SOCKS5 client connection: greeting, request, decision, connection and relay.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "core/matcher/matcher.hpp"
#include "log/decision_log.hpp"
#include "proxy/socks5_request.hpp"

namespace sbx::net {

enum class SocksErrorKind { Io, Protocol, PolicyDenied };

// How a client connection that failed ended.
struct SocksError {
    SocksErrorKind kind = SocksErrorKind::Io;
    std::string message;

    // "SOCKS IO error: …", "SOCKS protocol error: …", "SOCKS policy denied: …".
    std::string display() const;
};

// Serves one client from greeting to the end of its relay; an error names why it failed.
boost::asio::awaitable<Result<void, SocksError>> handle_socks5_client(
    boost::asio::ip::tcp::socket client, std::shared_ptr<const DestinationMatcher> matcher,
    std::shared_ptr<DecisionLog> log,
    std::vector<boost::asio::ip::tcp::endpoint> own_endpoints = {});

// Accept failures that mean the process is out of descriptors, buffers or memory: retrying at
// once would fail the same way, so the loop waits before it accepts again.
bool accept_error_needs_pause(const boost::system::error_code& ec);

}  // namespace sbx::net
