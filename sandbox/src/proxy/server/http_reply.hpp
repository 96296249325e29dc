// Writing the HTTP front's own answers and ending its connections; shared by the session loop,
// CONNECT and plain forwarding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

namespace sbx::proxy {

// Large header blocks (cookies, tokens) are common; a request or response head is held up to
// this size.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// "client error ({what}): {cause}"; a message cut short reads "connection closed before
// message completed".
std::string client_error_text(std::string_view what, const boost::system::error_code& ec);

// The proxy's own answer to an exchange that failed before its answer started: 502 when the
// origin's framing is at fault (a response the client could split differently from the proxy
// is not passed on), 400 otherwise.
boost::beast::http::response<boost::beast::http::string_body> failed_exchange_answer(
    const boost::system::error_code& ec);

template <class Response>
boost::asio::awaitable<boost::system::error_code> write_response(
    boost::asio::ip::tcp::socket& socket, Response& res) {
    auto [ec, n] = co_await boost::beast::http::async_write(
        socket, res, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    co_return ec;
}

// Ends a connection after its last answer: our side stops sending, what the client has
// already sent is read and dropped (bounded), then the socket closes. Closing with unread
// data would make the system reset the connection, and a reset can destroy the answer
// before the client has read it.
boost::asio::awaitable<void> close_gracefully(boost::asio::ip::tcp::socket& socket);

}  // namespace sbx::proxy
