// HTTP/2 with prior knowledge: each stream judged and served as it would be over HTTP/1.1.
#include "proxy/server/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "proxy/server/connect.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/server/http2_connection.hpp"
#include "proxy/server/http2_stream.hpp"
#include "proxy/server/http_exchange.hpp"
#include "proxy/server/http_reply.hpp"
#include "proxy/wire/http2_request.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Interim answers of a stream waiting to go out: its origin is read no further until they have.
constexpr std::size_t kInterimBacklog = 1;

asio::awaitable<void> answer_stream(Http2Connection& c, std::shared_ptr<Http2Stream> st);
asio::awaitable<void> serve_forward(Http2Connection& c, std::shared_ptr<Http2Stream> st,
                                    RequestHead head);
asio::awaitable<void> serve_tunnel(Http2Connection& c, std::shared_ptr<Http2Stream> st,
                                   std::string target);
asio::awaitable<error_code> tunnel_up(Http2Connection& c, std::shared_ptr<Http2Stream> st);
asio::awaitable<error_code> tunnel_down(Http2Connection& c, std::shared_ptr<Http2Stream> st);

asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> c,
                                   std::shared_ptr<Http2Stream> st) {
    if (st->closed() || c->over()) {
        co_return;
    }
    c->track(st);
    auto answering = answer_stream(*c, st);
    co_await std::move(answering);
    st->close_upstream();
    // Whatever the client still sends on this stream has nobody to take it.
    c->drop_inbound(*st);
    c->untrack(st);
}

asio::awaitable<void> answer_stream(Http2Connection& c, std::shared_ptr<Http2Stream> st) {
    if (st->head_size > kHeaderLimit) {
        auto res = text_response(http::status::request_header_fields_too_large, "");
        c.refuse(*st, res);
        co_return;
    }
    auto head = http1_request_head(st->fields, !st->client_ended());
    st->fields = {};
    if (!head) {
        // Malformed in HTTP/2 terms (RFC 9113 section 8.1.1): a stream error, not an answer.
        c.reset(*st, NGHTTP2_PROTOCOL_ERROR);
        co_return;
    }
    if (head->method() == http::verb::connect) {
        auto tunnel = serve_tunnel(c, st, std::string(head->target()));
        co_await std::move(tunnel);
    } else {
        auto forwarding = serve_forward(c, st, std::move(*head));
        co_await std::move(forwarding);
    }
}

// A stream's request body as it goes up: the client's DATA as it has arrived, taken whole,
// while the next DATA gathers for the piece after.
class StreamBody {
  public:
    StreamBody(Http2Connection& c, Http2Stream& st) : c_(c), st_(st) {}

    asio::awaitable<RequestPiece> read_body() {
        piece_.clear();
        while (st_.inbound.empty() && !st_.client_ended() && !st_.closed()) {
            trim_http2_buffer(piece_);
            trim_http2_buffer(st_.inbound);
            co_await st_.in_signal.wait();
        }
        if (st_.closed()) {
            co_return RequestPiece{.broken = true};
        }
        piece_.swap(st_.inbound);
        st_.inbound.clear();
        co_return RequestPiece{piece_.data(), piece_.size(),
                               !st_.client_ended() || !st_.inbound.empty()};
    }

    // The client's window opens by what the origin has taken (or failed to take).
    void taken(std::size_t n) { c_.consume(st_, n); }

  private:
    Http2Connection& c_;
    Http2Stream& st_;
    std::string piece_;
};

// A stream as relay_response answers on it: interim answers as interim HEADERS (but 100, which
// was the proxy's to give), the final head without the HTTP/1 connection's fields, then the
// body, read from the origin only as fast as the client's windows take it.
class StreamAnswer {
  public:
    StreamAnswer(Http2Connection& c, Http2Stream& st, bool head_request)
        : c_(c), st_(st), head_request_(head_request) {}

    asio::awaitable<bool> write_interim(http::response<http::buffer_body>& head) {
        const unsigned status = head.result_int();
        if (status == 100) {
            co_return true;
        }
        // No more of the origin is read until the client has been sent what came before.
        while (st_.interims >= kInterimBacklog && !st_.closed()) {
            co_await st_.out_signal.wait();
        }
        co_return c_.interim(st_, head.base(), status);
    }

    Result<ResponsePlan, error_code> plan(http::response<http::buffer_body>& res, bool) const {
        if (res.result_int() == 101) {
            return fail(error_code(http::error::bad_version));  // no protocol switch here
        }
        if (auto ec = settle_framing(res.base(), false)) {
            return fail(ec);
        }
        const unsigned status = res.result_int();
        return ResponsePlan{head_request_ || status == 204 || status == 304, false};
    }

    asio::awaitable<bool> write_head(http::response<http::buffer_body>& res,
                                     const ResponsePlan& plan) {
        if (plan.bodiless) {
            st_.complete_answer();
        }
        c_.respond(st_, res.base(), res.result_int(), !plan.bodiless);
        co_return true;
    }

    void start_body(beast::flat_buffer& buffer, const ResponseParser&) { buffer.shrink_to_fit(); }

    // The body is read no faster than the stream and the connection have room for it: each
    // read takes at most that much from the origin, and a waiting stream keeps no buffers.
    asio::awaitable<BodyPiece> body_piece(beast::flat_buffer& buffer) {
        std::size_t room = 0;
        while (!st_.closed() && (room = c_.room_for(st_)) == 0) {
            if (st_.pending_out() < kHttp2OutboundHigh) {
                // The connection's room, shared by every stream, may be long in coming: the
                // stream keeps no buffers meanwhile. Its own (the client taking this stream's
                // data) comes back frame by frame, and the buffers are kept for it.
                chunk_ = std::vector<char>();
                buffer.shrink_to_fit();
            }
            co_await c_.wait_for_room(st_);
        }
        if (st_.closed()) {
            co_return BodyPiece{};
        }
        c_.promise(room);
        promised_ = room;
        chunk_.resize(room);
        // Beast reads into `buffer` first: one chunk at most, whatever the room (a chunked
        // body's framing needs whole lines), so what it holds beyond the body is bounded too.
        // With the room reserved, that is one receive of a chunk, not a run of small ones
        // growing from Beast's smallest (each a round trip to the wineserver under Wine).
        buffer.max_size(buffer.size() + kHttp2ReadChunk);
        buffer.reserve(buffer.size() + kHttp2ReadChunk);
        co_return BodyPiece{chunk_.data(), room};
    }

    asio::awaitable<bool> write_body(http::response<http::buffer_body>&, const char*, std::size_t n,
                                     bool more) {
        if (promised_ != 0) {
            fill(n);
            if (st_.closed()) {
                co_return false;
            }
        }
        if (!more) {
            st_.queue_end();
            st_.complete_answer();
        }
        c_.pass_on(st_);
        co_return true;
    }

    // The head has gone out: a body cut short can only be a reset stream.
    void body_broken(const char*, std::size_t n) {
        fill(n);
        c_.reset(st_, NGHTTP2_INTERNAL_ERROR);
    }

    bool gone() const { return st_.closed(); }

  private:
    // The read that room was promised to is over, with `n` bytes of the piece for the client.
    void fill(std::size_t n) {
        c_.fill_out(st_, promised_, chunk_.data(), n);
        promised_ = 0;
    }

    Http2Connection& c_;
    Http2Stream& st_;
    bool head_request_;
    std::vector<char> chunk_;
    std::size_t promised_ = 0;  // room promised to the read in progress
};

// A stream's side of an exchange: the request's body from its DATA, the answer onto it. An
// exchange that fails before its answer starts is answered as for HTTP/1, and so is one whose
// interim head the session would not take.
class StreamExchange : public StreamBody, public StreamAnswer {
  public:
    StreamExchange(Http2Connection& c, Http2Stream& st, bool head_request)
        : StreamBody(c, st), StreamAnswer(c, st, head_request), c_(c), st_(st) {}

    // A head that could not go leaves the answer, if any, still to come.
    asio::awaitable<bool> head_sent(error_code) { co_return true; }

    // An origin that stopped reading still answers; until then the client's data is dropped.
    asio::awaitable<void> body_done(Upload) {
        c_.drop_inbound(st_);
        co_return;
    }

    void answer_done(const Relayed& relayed) {
        if (relayed.outcome == Download::Failed ||
            (relayed.outcome == Download::ClientGone && !st_.closed())) {
            auto res = failed_exchange_answer(relayed.failure);
            c_.refuse(st_, res);
        }
    }

  private:
    Http2Connection& c_;
    Http2Stream& st_;
};

asio::awaitable<void> serve_forward(Http2Connection& c, std::shared_ptr<Http2Stream> st,
                                    RequestHead head) {
    auto opening = open_forward(head, c.context());
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        c.refuse(*st, *refusal);
        co_return;
    }
    auto& start = std::get<ForwardStart>(opened);
    if (st->closed()) {
        co_return;
    }
    st->upstream.emplace(std::move(start.upstream));
    if (!st->client_ended() && expects_continue(head)) {
        c.interim(*st, http::fields{}, 100);
    }
    const bool head_request = head.method() == http::verb::head;
    OutgoingRequest request(std::move(start.outgoing),
                            !(st->client_ended() && st->inbound.empty()));
    StreamExchange front(c, *st, head_request);
    auto running = run_exchange(*st->upstream, request, front, head_request);
    co_await std::move(running);
}

asio::awaitable<void> serve_tunnel(Http2Connection& c, std::shared_ptr<Http2Stream> st,
                                   std::string target) {
    auto opening = open_tunnel(target, c.context());
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        c.refuse(*st, *refusal);
        co_return;
    }
    if (st->closed()) {
        co_return;
    }
    st->upstream.emplace(std::move(std::get<tcp::socket>(opened)));
    // 200 without END_STREAM: from here on the stream is the tunnel (RFC 9113 section 8.5).
    c.respond(*st, http::fields{}, 200, true);
    auto both = tunnel_up(c, st) && tunnel_down(c, st);
    auto [up, down] = co_await std::move(both);
    if (up || down) {
        report_tunnel_error(c.context(), up ? up : down);
    }
}

// Client to target. The client's END_STREAM half-closes towards the target.
asio::awaitable<error_code> tunnel_up(Http2Connection& c, std::shared_ptr<Http2Stream> st) {
    std::string piece;
    for (;;) {
        while (st->inbound.empty() && !st->client_ended() && !st->closed()) {
            trim_http2_buffer(piece);
            trim_http2_buffer(st->inbound);
            co_await st->in_signal.wait();
        }
        if (st->closed()) {
            co_return error_code{};
        }
        if (st->inbound.empty()) {
            error_code ignored;
            st->upstream->shutdown(tcp::socket::shutdown_send, ignored);
            co_return error_code{};
        }
        piece.swap(st->inbound);
        st->inbound.clear();
        auto [ec, n] = co_await asio::async_write(*st->upstream, asio::buffer(piece), use_tuple);
        (void)n;
        // Taken or not, the bytes are done with: the client's window opens by them.
        c.consume(*st, piece.size());
        if (st->closed()) {
            co_return error_code{};
        }
        if (ec) {
            c.reset(*st, NGHTTP2_CONNECT_ERROR);
            st->close_upstream();
            co_return ec;
        }
        piece.clear();
    }
}

// Target to client, never faster than the client's windows. The target's end of sending ends
// the stream; a failure resets it.
asio::awaitable<error_code> tunnel_down(Http2Connection& c, std::shared_ptr<Http2Stream> st) {
    std::vector<char> chunk;
    for (;;) {
        std::size_t room = 0;
        while (!st->closed() && (room = c.room_for(*st)) == 0) {
            chunk = std::vector<char>();
            co_await c.wait_for_room(*st);
        }
        if (st->closed()) {
            co_return error_code{};
        }
        c.promise(room);
        chunk.resize(room);
        auto [ec, n] = co_await st->upstream->async_read_some(asio::buffer(chunk), use_tuple);
        c.fill_out(*st, room, chunk.data(), n);
        if (st->closed()) {
            co_return error_code{};
        }
        if (ec == asio::error::eof) {
            st->queue_end();
            c.pass_on(*st);
            co_return error_code{};
        }
        if (ec) {
            c.reset(*st, NGHTTP2_CONNECT_ERROR);
            st->close_upstream();
            co_return ec;
        }
        c.pass_on(*st);
    }
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket client, std::string first_bytes,
                                  std::shared_ptr<const ProxyContext> ctx) {
    auto connection =
        std::make_shared<Http2Connection>(std::move(client), std::move(ctx), &serve_stream);
    auto running = connection->run(std::move(first_bytes));
    co_await std::move(running);
}

}  // namespace sbx::proxy
