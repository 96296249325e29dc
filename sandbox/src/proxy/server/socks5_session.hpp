// The SOCKS5 front (no authentication, CONNECT only): one client connection from greeting,
// request, decision and connection to the end of its tunnel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "proxy/server/context.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/wire/socks5_request.hpp"

namespace sbx::proxy {

enum class SocksErrorKind { Io, Protocol, PolicyDenied };

// How a client connection that failed ended.
struct SocksError {
    SocksErrorKind kind = SocksErrorKind::Io;
    std::string message;

    // "SOCKS IO error: …", "SOCKS protocol error: …", "SOCKS policy denied: …".
    std::string display() const;
};

// Serves the SOCKS5 front on `listener` (see serve_listener) until the listener is stopped.
// A client whose handler fails gives one line "sandbox: SOCKS5 client error: {error}".
boost::asio::awaitable<void> serve_socks5(boost::asio::ip::tcp::acceptor listener,
                                          std::shared_ptr<const ProxyContext> context,
                                          ConnectionHome home = {});

// Serves one client from greeting to the end of its relay; an error names why it failed.
boost::asio::awaitable<Result<void, SocksError>> handle_socks5_client(
    boost::asio::ip::tcp::socket client, std::shared_ptr<const ProxyContext> context);

}  // namespace sbx::proxy
