// The HTTP front's own answers written out, and its connections ended.
#include "proxy/server/http_reply.hpp"

#include <array>
#include <cstddef>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// What a closing connection still reads from its client so the answer is not reset away.
constexpr std::size_t kDrainLimit = 256 * 1024;

}  // namespace

std::string client_error_text(std::string_view what, const error_code& ec) {
    std::string cause;
    if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message ||
        ec == asio::error::eof) {
        cause = "connection closed before message completed";
    } else {
        cause = io_error_text(ec);
    }
    return "client error (" + std::string(what) + "): " + cause;
}

asio::awaitable<void> close_gracefully(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) {
            break;
        }
        drained += n;
    }
    socket.close(ignored);
}

http::response<http::string_body> failed_exchange_answer(const boost::system::error_code& ec) {
    return text_response(
        is_framing_error(ec) ? http::status::bad_gateway : http::status::bad_request,
        client_error_text("SendRequest", ec));
}

}  // namespace sbx::proxy
