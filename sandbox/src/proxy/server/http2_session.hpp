// HTTP/2 with prior knowledge on the HTTP front: one client connection, many streams, each
// judged, recorded and served as the same request would be over HTTP/1.1.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/server/context.hpp"

namespace sbx::proxy {

// Streams a client may have open at once on one connection.
inline constexpr int kHttp2MaxConcurrentStreams = 100;

// Serves an HTTP/2 connection whose first bytes (the connection preface, and whatever followed
// it in the same reads) are `first_bytes`. Returns when the connection is over. Must run on
// the connection's strand: every stream of the connection runs there too.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket client,
                                         std::string first_bytes,
                                         std::shared_ptr<const ProxyContext> ctx);

}  // namespace sbx::proxy
