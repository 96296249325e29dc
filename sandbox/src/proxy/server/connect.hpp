// CONNECT: judging the authority, answering, and running the tunnel.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/server/context.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {

// The judging half of CONNECT, the same for every protocol a tunnel is asked for in: the
// authority, decision and record, and the connection to the target; or the answer that refuses
// the tunnel instead (400, 403, or 502 with its diagnostic line).
boost::asio::awaitable<std::variant<Refusal, boost::asio::ip::tcp::socket>> open_tunnel(
    std::string_view request_target, const ProxyContext& ctx);

// "sandbox: CONNECT tunnel error ..." for a tunnel that broke after its 200.
void report_tunnel_error(const ProxyContext& ctx, const boost::system::error_code& ec);

// Judges a CONNECT to `request_target` and answers it. On 200 the connection becomes a tunnel to
// the target; whatever the client sent behind the request (in `buffer`) goes through it first. Any
// other answer ends the connection. Returns when the connection is over.
boost::asio::awaitable<void> serve_connect(boost::asio::ip::tcp::socket client,
                                           boost::beast::flat_buffer buffer,
                                           std::string request_target, const ProxyContext& ctx);

}  // namespace sbx::proxy
