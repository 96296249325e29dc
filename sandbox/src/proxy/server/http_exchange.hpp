// One forwarded exchange's answer, the same for every client and any upstream stream: the
// origin's interim and final heads, the head's plan, then its body relayed piece by piece;
// with the outcome of each direction and what the pair of them leaves the connection to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/server/http_reply.hpp"
#include "proxy/wire/http_framing.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::proxy {

// Reads a request's head first and its body piece by piece, as it is forwarded.
using RequestParser = http::request_parser<http::buffer_body>;

// Reads an origin's answer: its head first, then its body piece by piece.
using ResponseParser = http::response_parser<http::buffer_body>;

// Body pieces of forwarded requests and responses.
inline constexpr std::size_t kBodyChunk = 64 * 1024;

// Beast reads a body through the parser's buffer, each receive at most what that buffer has
// room for; left at the size of the head, that is one system call per few hundred bytes of
// body. Before a body that is not all in the buffer yet, the buffer gets room for a piece.
template <class Parser>
void make_room_for_body(boost::beast::flat_buffer& buffer, const Parser& parser) {
    const auto remaining = parser.content_length_remaining();
    if (!parser.is_done() && (!remaining || *remaining > buffer.size())) {
        buffer.reserve(kBodyChunk);
    }
}

// A body buffer of kBodyChunk bytes. Every exchange with a body needs one or two, and
// allocating and freeing 64 KiB per request showed high in profiles (the allocator
// consolidates and trims its heap around blocks that size), so a thread keeps a few spare
// ones. A buffer goes back to the thread that drops it; no lock is involved.
class BodyBuffer {
  public:
    BodyBuffer();
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer();

    char* get() const { return data_.get(); }

  private:
    std::unique_ptr<char[]> data_;
};

// Passes an origin's interim answer on to the client, or not; false when the client can no
// longer be written to.
using InterimSink =
    std::function<boost::asio::awaitable<bool>(http::response<http::buffer_body>& interim)>;

// Reads an origin's answer up to its final head, each head into a fresh `parser` with HTTP/1's
// head limit and no body for an answer to HEAD. Every interim answer on the way (1xx, any
// number of them) goes to `interim`; 101 is no interim answer, as HTTP ends on the connection
// with it. A false from `interim` ends the reading with operation_aborted.
template <class Upstream, class Interim>
boost::asio::awaitable<boost::system::error_code> read_final_head(
    Upstream& upstream, boost::beast::flat_buffer& buffer, std::optional<ResponseParser>& parser,
    bool head_request, const Interim& interim) {
    for (;;) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_request) {
            parser->skip(true);
        }
        auto [ec, n] = co_await http::async_read_header(
            upstream, buffer, *parser, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        if (ec) {
            co_return ec;
        }
        const unsigned status = parser->get().result_int();
        if (status / 100 != 1 || status == 101) {
            co_return boost::system::error_code{};
        }
        auto passing = interim(parser->get());
        if (!co_await std::move(passing)) {
            co_return boost::asio::error::operation_aborted;
        }
    }
}

// Whether the client waits for a 100 (Continue) before it sends the request's body. The proxy
// gives that answer itself, once the head is on its way; the origin's own 100 is not passed on.
bool expects_continue(const RequestHead& head);

// A piece of a request's body as the client hands it over to go upstream.
struct RequestPiece {
    const char* data = nullptr;
    std::size_t size = 0;
    bool more = false;    // more of the body follows
    bool broken = false;  // the client went away or broke its body: nothing more comes
};

// What became of the request's way up. The watch of the client for a hang-up belongs to this
// direction: it is the client's side of the connection.
enum class Upload {
    Whole,            // the request, body and all, went upstream
    ClientBroke,      // the client went away or sent a broken body mid-request
    UpstreamStopped,  // the origin stopped taking the body; its answer may still come
    ClientGone,       // the client hung up while its answer was awaited or relayed
};

// What became of the answer's way down.
enum class Download {
    ClientGone,  // the client's side ended, or an interim answer could not go to it
    Failed,      // no answer came that can be passed on; the proxy answers instead
    Cut,         // the answer started but did not reach the client whole
    Closing,     // the answer reached the client whole; its framing ends the connection
    Reusable,    // the answer reached the client whole, and the connection may go on
};

// A request on its way to its origin, the same for every client: its head, then its body
// piece by piece as the client hands it over.
class OutgoingRequest {
  public:
    // `body_follows` false: the head is the whole request.
    OutgoingRequest(RequestHead head, bool body_follows)
        : req_(std::move(head)), body_follows_(body_follows) {
        req_.body().data = nullptr;
        req_.body().size = 0;
        req_.body().more = body_follows;
    }
    OutgoingRequest(const OutgoingRequest&) = delete;
    OutgoingRequest& operator=(const OutgoingRequest&) = delete;
    ~OutgoingRequest() = default;

    bool body_follows() const { return body_follows_; }

    // The head, or the whole of a request without a body.
    template <class Upstream>
    boost::asio::awaitable<boost::system::error_code> send_head(Upstream& upstream) {
        if (!body_follows_) {
            auto [ec, n] = co_await http::async_write(
                upstream, sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            co_return ec == http::error::need_buffer ? boost::system::error_code{} : ec;
        }
        auto [ec, n] = co_await http::async_write_header(
            upstream, sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        co_return ec;
    }

    // The body after its head, from `client` to `upstream`. `client` is where it comes from:
    //   awaitable<RequestPiece> read_body()   the next piece, once the client has sent it
    //   void taken(std::size_t n)             the piece's `n` bytes are done with, taken by
    //                                         the origin or not
    // Each piece goes upstream as it is, no copy made.
    template <class Upstream, class Client>
    boost::asio::awaitable<Upload> send_body(Upstream& upstream, Client& client) {
        for (;;) {
            auto reading = client.read_body();
            const RequestPiece piece = co_await std::move(reading);
            if (piece.broken) {
                co_return Upload::ClientBroke;
            }
            // No bytes, no buffer: an empty last buffer would make the chunked serializer
            // write the last chunk twice (see relay_response).
            req_.body().data = piece.size != 0 ? const_cast<char*>(piece.data) : nullptr;
            req_.body().size = piece.size;
            req_.body().more = piece.more;
            auto [ec, n] = co_await http::async_write(
                upstream, sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)n;
            client.taken(piece.size);
            if (ec && ec != http::error::need_buffer) {
                // The origin stopped reading; its answer, if any, is still to be relayed.
                co_return Upload::UpstreamStopped;
            }
            if (!piece.more) {
                co_return Upload::Whole;
            }
        }
    }

  private:
    http::request<http::buffer_body> req_;
    bool body_follows_;
    http::serializer<true, http::buffer_body> sr_{req_};
};

// What the connection does once both directions are done.
enum class AfterExchange {
    KeepGoing,      // on to the client's next request
    Close,          // nothing more is said on the connection
    AnswerFailure,  // the proxy's own answer says why the exchange failed, then as it frames
};

// Joins the two directions' outcomes. A client that is gone is answered nothing; an answer
// that never started is the proxy's to give; the connection goes on only after a whole answer
// that allows it to a request that went up whole.
AfterExchange after_exchange(Upload up, Download down);

// The outcome of a relayed answer; `failure` says why when it is Download::Failed, or when an
// interim answer could not go to the client (operation_aborted).
struct Relayed {
    Download outcome = Download::Failed;
    boost::system::error_code failure;
};

// A piece of body buffer for the next read from the origin.
struct BodyPiece {
    char* data = nullptr;
    std::size_t size = 0;  // none: the client can take no more
};

// Relays an origin's answer from `upstream` to `client`, the head first and then the body
// piece by piece. `client` is what the answer is written to, as the client's protocol frames
// it:
//   awaitable<bool> write_interim(response&)  an interim answer; false when it cannot go
//   Result<ResponsePlan, error_code> plan(response&, bool runs_to_eof)
//                                             the final head edited for the client, or why it
//                                             cannot be passed on
//   awaitable<bool> write_head(response&, const ResponsePlan&)
//   void start_body(flat_buffer&, ResponseParser&)
//                                             before the body is read through the buffer
//   awaitable<BodyPiece> body_piece(flat_buffer&)
//                                             where the next read from the origin goes, once
//                                             the client has room for it
//   awaitable<bool> write_body(response&, const char* data, std::size_t n, bool more)
//                                             the piece read, `more` false for the last; the
//                                             response's body refers to it
//   void body_broken(const char* data, std::size_t n)
//                                             the origin broke off mid-body after `n` bytes
//   bool gone() const                         the client's side has ended: nothing more of
//                                             the origin is wanted
// False from a write means the answer cannot go on. No piece is copied by the relay: the
// origin is read into the client's piece and the client written from it.
template <class Upstream, class Client>
boost::asio::awaitable<Relayed> relay_response(Upstream& upstream, Client& client,
                                               bool head_request) {
    boost::beast::flat_buffer buffer;
    std::optional<ResponseParser> rp;
    bool interim_failed = false;
    const auto pass_interim =
        [&client, &interim_failed](
            http::response<http::buffer_body>& interim) -> boost::asio::awaitable<bool> {
        auto writing = client.write_interim(interim);
        const bool ok = co_await std::move(writing);
        interim_failed = !ok;
        co_return ok;
    };
    auto reading = read_final_head(upstream, buffer, rp, head_request, pass_interim);
    boost::system::error_code ec = co_await std::move(reading);
    if (interim_failed || client.gone()) {
        co_return Relayed{Download::ClientGone, ec};
    }
    auto& res = rp->get();
    ResponsePlan plan;
    if (!ec) {
        auto planned = client.plan(res, rp->need_eof());
        if (planned) {
            plan = *planned;
        } else {
            ec = planned.error();
        }
    }
    if (ec) {
        co_return Relayed{Download::Failed, ec};
    }
    auto heading = client.write_head(res, plan);
    if (!co_await std::move(heading)) {
        co_return Relayed{Download::Cut, {}};
    }
    const Relayed whole{plan.keep ? Download::Reusable : Download::Closing, {}};
    if (plan.bodiless) {
        co_return whole;
    }
    client.start_body(buffer, *rp);
    for (bool more = true; more;) {
        const char* data = nullptr;
        std::size_t n = 0;
        if (!rp->is_done()) {
            auto waiting = client.body_piece(buffer);
            const BodyPiece piece = co_await std::move(waiting);
            if (piece.size == 0) {
                co_return Relayed{Download::Cut, {}};
            }
            res.body().data = piece.data;
            res.body().size = piece.size;
            auto [rec, rn] = co_await http::async_read(
                upstream, buffer, *rp, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)rn;
            n = piece.size - res.body().size;
            // No bytes this time: no buffer either. A chunked serializer given an empty
            // buffer as the last one writes an empty chunk and then the last chunk, and the
            // client reads the second "0" as the start of the next response.
            data = n != 0 ? piece.data : nullptr;
            if (rec && rec != http::error::need_buffer) {
                client.body_broken(data, n);
                co_return Relayed{Download::Cut, {}};
            }
            more = !rp->is_done();
        } else {
            more = false;
        }
        auto writing = client.write_body(res, data, n, more);
        if (!co_await std::move(writing)) {
            co_return Relayed{Download::Cut, {}};
        }
    }
    co_return whole;
}

// The request's way up once its head is settled: its body, if it has one and the head went,
// then whatever the front does when the way up is over.
template <class Upstream, class Front>
boost::asio::awaitable<void> exchange_up(Upstream& upstream, OutgoingRequest& request, Front& front,
                                         bool head_failed) {
    Upload sent = head_failed ? Upload::UpstreamStopped : Upload::Whole;
    if (!head_failed && request.body_follows()) {
        auto sending = request.send_body(upstream, front);
        sent = co_await std::move(sending);
    }
    auto done = front.body_done(sent);
    co_await std::move(done);
}

// The answer's way down, then whatever the front does with its outcome.
template <class Upstream, class Front>
boost::asio::awaitable<void> exchange_down(Upstream& upstream, Front& front, bool head_request) {
    auto relaying = relay_response(upstream, front, head_request);
    const Relayed relayed = co_await std::move(relaying);
    front.answer_done(relayed);
}

// One forwarded exchange, its request judged and its origin connected: the head goes
// upstream, then the body goes up while the answer comes down. `front` is the client's side
// of it, in whatever protocol: what OutgoingRequest::send_body reads the body from, what
// relay_response writes the answer to, and
//   awaitable<bool> head_sent(error_code)  the head has gone upstream, or failed to; false
//                                          ends the exchange there, nothing relayed
//   awaitable<void> body_done(Upload)      the way up is over: at once for a request without
//                                          a body, UpstreamStopped when its head failed
//   void answer_done(const Relayed&)       the way down is over
// False when the front ended the exchange after the head.
template <class Upstream, class Front>
boost::asio::awaitable<bool> run_exchange(Upstream& upstream, OutgoingRequest& request,
                                          Front& front, bool head_request) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto heading = request.send_head(upstream);
    const boost::system::error_code ec = co_await std::move(heading);
    auto judging = front.head_sent(ec);
    if (!co_await std::move(judging)) {
        co_return false;
    }
    auto both = exchange_up(upstream, request, front, ec.failed()) &&
                exchange_down(upstream, front, head_request);
    co_await std::move(both);
    co_return true;
}

// An HTTP/1.x client as relay_response writes to it: interim answers as heads alone (none to
// HTTP/1.0 clients, and no 100, which was the proxy's to give), the final head as
// plan_response edits it, the body through one serializer of that head.
template <class Stream>
class Http1Client {
  public:
    // The body goes through `piece` bytes of one body buffer at a time (at most kBodyChunk).
    Http1Client(Stream& stream, bool head_request, unsigned version, bool keep_alive,
                std::size_t piece = kBodyChunk)
        : stream_(stream),
          head_request_(head_request),
          version_(version),
          keep_alive_(keep_alive),
          piece_(piece) {}

    boost::asio::awaitable<bool> write_interim(http::response<http::buffer_body>& interim) {
        if (interim.result_int() == 100 || version_ < 11) {
            co_return true;
        }
        // An interim answer is a head alone, whatever framing it names.
        http::serializer<false, http::buffer_body> sr{interim};
        auto [ec, n] = co_await http::async_write_header(
            stream_, sr, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    Result<ResponsePlan, boost::system::error_code> plan(http::response<http::buffer_body>& res,
                                                         bool runs_to_eof) const {
        return plan_response(res, head_request_, version_, keep_alive_, runs_to_eof);
    }

    boost::asio::awaitable<bool> write_head(http::response<http::buffer_body>& res,
                                            const ResponsePlan&) {
        sr_.emplace(res);
        auto [ec, n] = co_await http::async_write_header(
            stream_, *sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)n;
        co_return !ec;
    }

    void start_body(boost::beast::flat_buffer& buffer, const ResponseParser& parser) {
        chunk_.emplace();
        make_room_for_body(buffer, parser);
    }

    boost::asio::awaitable<BodyPiece> body_piece(boost::beast::flat_buffer&) {
        co_return BodyPiece{chunk_->get(), piece_};
    }

    boost::asio::awaitable<bool> write_body(http::response<http::buffer_body>& res,
                                            const char* data, std::size_t n, bool more) {
        res.body().data = const_cast<char*>(data);
        res.body().size = n;
        res.body().more = more;
        auto [ec, written] = co_await http::async_write(
            stream_, *sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)written;
        co_return !ec || ec == http::error::need_buffer;
    }

    // Nothing of a broken body goes on: the client sees the connection end.
    void body_broken(const char*, std::size_t) {}

    // A hang-up is noticed by the watch of the client's side, which ends the upstream's reads.
    bool gone() const { return false; }

  private:
    Stream& stream_;
    bool head_request_;
    unsigned version_;
    bool keep_alive_;
    std::size_t piece_;
    std::optional<BodyBuffer> chunk_;
    std::optional<http::serializer<false, http::buffer_body>> sr_;
};

}  // namespace sbx::proxy
