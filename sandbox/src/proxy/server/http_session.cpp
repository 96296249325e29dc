// The HTTP front's connection loop: HTTP/1.1 requests in turn, or a hand-over to HTTP/2.
#include "proxy/server/http_session.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "proxy/server/connect.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/server/http2_session.hpp"
#include "proxy/server/http_reply.hpp"
#include "proxy/server/listener.hpp"
#include "proxy/wire/http2_preface.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kHttp2PrefaceSize = 24;

bool is_parse_error(const error_code& ec) {
    return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serve_connection(tcp::socket client, std::shared_ptr<const ProxyContext> ctx);
asio::awaitable<void> serve_http1(tcp::socket client, beast::flat_buffer buffer,
                                  std::shared_ptr<const ProxyContext> ctx);

}  // namespace

asio::awaitable<error_code> serve_http(tcp::acceptor listener,
                                       std::shared_ptr<const ProxyContext> context,
                                       ConnectionHome home) {
    auto serving = serve_listener(
        std::move(listener), "HTTP",
        [context](tcp::socket client) -> asio::awaitable<void> {
            return serve_connection(std::move(client), context);
        },
        std::move(home));
    co_return co_await std::move(serving);
}

namespace {

// A connection's first bytes decide its protocol: the HTTP/2 connection preface (prior
// knowledge, no upgrade), or HTTP/1.x. The preface may arrive over several reads, so reading
// goes on until it is whole or the bytes so far stop matching it.
asio::awaitable<void> serve_connection(tcp::socket client,
                                       std::shared_ptr<const ProxyContext> ctx) {
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    std::string_view first;
    do {
        auto [ec, n] = co_await client.async_read_some(buffer.prepare(1024), use_tuple);
        if (ec) {
            co_return;
        }
        buffer.commit(n);
        first = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    } while (first.size() < kHttp2PrefaceSize && starts_like_http2_preface(first));
    if (starts_like_http2_preface(first)) {
        auto http2 = serve_http2(std::move(client), std::string(first), std::move(ctx));
        co_await std::move(http2);
        co_return;
    }
    auto http1 = serve_http1(std::move(client), std::move(buffer), std::move(ctx));
    co_await std::move(http1);
}

// HTTP/1.x: requests one after another until one ends the connection; a CONNECT turns it
// into a tunnel.
asio::awaitable<void> serve_http1(tcp::socket client, beast::flat_buffer buffer,
                                  std::shared_ptr<const ProxyContext> ctx) {
    std::string connect_target;
    for (;;) {
        RequestParser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        auto [ec, n] = co_await http::async_read_header(client, buffer, parser, use_tuple);
        (void)n;
        bool connect = !ec && parser.get().method() == http::verb::connect;
        if (!ec && !connect) {
            // A request the origin could frame differently from the proxy is refused like
            // one that cannot be parsed, before it is judged or sent anywhere.
            ec = settle_framing(parser.get(), true);
        }
        if (ec) {
            if (is_parse_error(ec)) {
                auto status = ec == http::error::header_limit
                                  ? http::status::request_header_fields_too_large
                                  : http::status::bad_request;
                auto res = text_response(status, "");
                res.keep_alive(false);
                co_await write_response(client, res);
                co_await close_gracefully(client);
            }
            co_return;
        }
        if (connect) {
            // The parser goes with this loop: a tunnel keeps only the target's text.
            connect_target = std::string(parser.get().target());
            break;
        }
        Next next = co_await forward(client, buffer, parser, *ctx);
        if (next == Next::KeepGoing) {
            continue;
        }
        co_await close_gracefully(client);
        co_return;
    }
    auto tunnel =
        serve_connect(std::move(client), std::move(buffer), std::move(connect_target), *ctx);
    co_await std::move(tunnel);
}

}  // namespace

}  // namespace sbx::proxy
