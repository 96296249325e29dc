// Upstream connections: the addresses behind a destination and a TCP stream to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/matcher/ip_address.hpp"

namespace sbx::net {

using tcp = boost::asio::ip::tcp;

// The addresses of a destination: the literal itself (no query), or the system resolver's
// answers for a name, looked up on threads reserved for blocking work, duplicates dropped,
// in the resolver's order. Never fails: a name that does not resolve gives an empty list.
boost::asio::awaitable<std::vector<IpAddress>> resolve_addresses(std::string host,
                                                                 std::uint16_t port);

// "host:port", or "[host]:port" when the host holds a ":".
std::string join_host_port(std::string_view host, std::uint16_t port);

// Connects to the given addresses one after another, in order, and returns the first stream
// that connects. Only addresses the policy has judged are ever passed here, so what is
// connected is what was checked. All failed: the last attempt's error; an empty list: an
// invalid-argument error whose text is "could not resolve to any address".
boost::asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> connect_target(
    std::span<const IpAddress> addresses, std::uint16_t port);

// The display text of an I/O error: the system's message followed by " (os error {code})"
// for system errors, the library's or our own text otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace sbx::net
