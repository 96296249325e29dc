// CONNECT requests: the authority judged, the answer written, the tunnel run.
#include "proxy/server/connect.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proxy/server/http_reply.hpp"
#include "proxy/server/judge.hpp"
#include "proxy/server/tunnel_relay.hpp"
#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_answer.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A refused CONNECT ends its connection: whatever the client sent behind the request was
// meant for the tunnel, not as a next request.
asio::awaitable<void> refuse(tcp::socket& client, http::response<http::string_body>& res) {
    // Set before the write, since the head itself has to tell the client that the connection ends.
    // The result of the write is dropped: the close follows even when the answer could not be
    // delivered.
    res.keep_alive(false);
    co_await write_response(client, res);
    co_await close_gracefully(client);
}

}  // namespace

// Nothing is written to the client here: a refusal goes back as a value for the caller to send.
// The steps run parse, judge, connect, so a denied destination never sees a connection attempt.
// `request_target` and `ctx` are not copied and must outlive the awaited task.
asio::awaitable<std::variant<Refusal, tcp::socket>> open_tunnel(std::string_view request_target,
                                                                const ProxyContext& ctx) {
    using Opened = std::variant<Refusal, tcp::socket>;
    auto authority = target_authority(request_target);
    if (!authority) {
        co_return Opened{text_response(http::status::bad_request, "Missing CONNECT authority")};
    }
    auto split = split_host_port(*authority, 443);
    if (!split) {
        co_return Opened{text_response(http::status::bad_request, split.error().display())};
    }
    const std::string& host = split->host;
    const std::uint16_t port = split->port;

    // Held as a named task before the await because g++ 12 can destroy argument temporaries twice
    // when the awaiting expression suspends.
    auto judging = judge_destination(ctx, "connect", host, port);
    const JudgedDestination judged = co_await std::move(judging);
    const core::PolicyDecision& decision = judged.decision;
    if (!decision.allowed) {
        co_return Opened{block_response(host, port, decision.reason, decision.matched_rule)};
    }

    // Connects from the judged result rather than from `host`, so the decision and the connection
    // concern the same destination.
    auto [ec, target] = co_await connect_judged(ctx, judged);
    if (ec) {
        std::string text = io_error_text(ec);
        write_diagnostic("sandbox: CONNECT target connection failed (session=" + ctx.session_id +
                         "): " + text);
        co_return Opened{
            text_response(http::status::bad_gateway, "Failed to connect to target: " + text)};
    }
    co_return Opened{std::move(target)};
}

void report_tunnel_error(const ProxyContext& ctx, const error_code& ec) {
    write_diagnostic("sandbox: CONNECT tunnel error (session=" + ctx.session_id +
                     "): " + ProxyError::request(io_error_text(ec)).display());
}

asio::awaitable<void> serve_connect(tcp::socket client, boost::beast::flat_buffer buffer,
                                    std::string request_target, const ProxyContext& ctx) {
    // The view passed here points into this coroutine's own `request_target`, which stays alive
    // across the suspension.
    auto opening = open_tunnel(request_target, ctx);
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        co_await refuse(client, *refusal);
        co_return;
    }
    // A reference into `opened`, which therefore has to live until the relay is over.
    auto& target = std::get<tcp::socket>(opened);

    std::string ok =
        "HTTP/1.1 200 OK\r\ndate: " + http_date(std::chrono::system_clock::now()) + "\r\n\r\n";
    auto [wec, n] =
        co_await asio::async_write(client, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wec) {
        // Returning destroys both sockets, which closes them; no tunnel has started yet.
        report_tunnel_error(ctx, wec);
        co_return;
    }
    // The request's buffer is not needed while the tunnel lives: its rest moves out.
    auto rest = buffer.data();
    // Copied before the next line, which frees the storage `rest` points into. With nothing sent
    // early the string is empty.
    std::string early(static_cast<const char*>(rest.data()), rest.size());
    buffer = boost::beast::flat_buffer();
    auto relaying = relay_tunnel(client, target, std::move(early));
    const error_code relay_ec = co_await std::move(relaying);
    // The 200 is already out, so a broken relay can only be logged, not answered.
    if (relay_ec) {
        report_tunnel_error(ctx, relay_ec);
    }
    error_code ignored;
    client.close(ignored);
    target.close(ignored);
}

}  // namespace sbx::proxy
