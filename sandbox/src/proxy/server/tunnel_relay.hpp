// The one tunnel relay: CONNECT and SOCKS5 tunnels (and the socket forwarder) copy bytes
// between two connected streams through it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sbx::proxy {

// Relays between `client` and `target` until both directions have ended. `early_bytes` (what
// the client sent before the tunnel was open) reach the target first. When a source reports
// end of stream, the sending side of its destination is shut down (a half-close travels
// through) and the other direction keeps going. A read or write error in either direction
// stops the whole relay at once: both sockets are closed and the error is returned. A relay
// that ended by end of stream both ways returns no error and leaves the sockets open for the
// caller to close.
//
// On Linux the bytes go through a kernel pipe per direction (splice) and never enter user
// space; a direction takes a pipe only while data flows, so an idle tunnel holds neither a
// buffer nor a pipe. With IOCP a direction keeps a buffer that starts small and grows while the
// transfer stays bulk.
//
// Both directions run on the calling coroutine's executor and touch both sockets: it must be a
// strand (or a single thread) that the sockets' own completions also use.
boost::asio::awaitable<boost::system::error_code> relay_tunnel(boost::asio::ip::tcp::socket& client,
                                                               boost::asio::ip::tcp::socket& target,
                                                               std::string early_bytes = {});

}  // namespace sbx::proxy
