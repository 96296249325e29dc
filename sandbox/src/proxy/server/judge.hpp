// The one judging step of every front (CONNECT, plain forwarding, SOCKS5): resolve the
// destination (or not, when no address can change the outcome), decide, record, and name the
// addresses that may be connected to; then connect to those and no others.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/matcher/decision.hpp"
#include "core/matcher/ip_address.hpp"
#include "proxy/server/context.hpp"

namespace sbx::proxy {

// One destination judged: the addresses the decision saw (and the record lists), the decision,
// and, when allowed, the addresses that may be connected to (see judge).
struct JudgedDestination {
    std::uint16_t port = 0;
    std::vector<core::IpAddress> addresses;
    core::PolicyDecision decision;
    std::vector<core::IpAddress> targets;
};

// Resolves the destination, judges it with every address in each form that reaches the same
// place, and records the decision under `protocol`.
boost::asio::awaitable<JudgedDestination> judge_destination(const ProxyContext& ctx,
                                                            std::string_view protocol,
                                                            std::string host, std::uint16_t port);

// Connects to the judged targets only: a second lookup could answer differently and lead past
// a deny rule. The proxy's own endpoints are refused (see connect_target).
boost::asio::awaitable<std::pair<boost::system::error_code, boost::asio::ip::tcp::socket>>
connect_judged(const ProxyContext& ctx, const JudgedDestination& judged);

}  // namespace sbx::proxy
