// Copying bytes between two connected streams in both directions (SOCKS5 and CONNECT tunnels).
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace sbx::net {

// Bytes per direction held in flight; large enough that a bulk transfer is not bound by
// the number of read and write calls.
inline constexpr std::size_t relay_buffer_size = 64 * 1024;

// Relays between a and b until both directions have ended. Each direction copies bytes as they
// arrive; when its source reports end of stream it shuts down the sending side of its
// destination (a half-close travels through) and the other direction keeps copying. A read or
// write error in either direction stops the whole relay at once (the other direction is
// cancelled) and is returned; a relay that ended by end of stream both ways returns no error.
// The sockets stay open: the caller closes them. Both sockets must outlive the returned
// awaitable; the two directions run on a strand of their own, so the caller's executor may be
// multi-threaded.
boost::asio::awaitable<boost::system::error_code> relay_bidirectional(
    boost::asio::ip::tcp::socket& a, boost::asio::ip::tcp::socket& b);

}  // namespace sbx::net
