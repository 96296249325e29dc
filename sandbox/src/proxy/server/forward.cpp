// Plain HTTP forwarding: a judged request sent to its origin and the answer streamed back.
#include "proxy/server/forward.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/matcher/decision.hpp"
#include "log/decision_log.hpp"
#include "platform/features.hpp"
#include "proxy/server/http_reply.hpp"
#include "proxy/server/judge.hpp"
#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_answer.hpp"
#include "proxy/wire/http_framing.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Coroutine calls whose arguments are temporaries with destructors are made as a named task
// first and awaited after: g++ 12 can destroy such temporaries twice when the awaiting
// expression suspends.

// Reads of a client's side while its answer is awaited: they only find out whether it is
// still there, and keep what it sends next.
constexpr std::size_t kWatchChunk = 4096;

// How far the answer has come, for the watch of the client's side.
enum class AnswerPhase { Awaited, Started, Done };

struct Exchange {
    Exchange(tcp::socket& c, beast::flat_buffer& b, RequestParser& p, tcp::socket& u,
             RequestHead head)
        : client(c),
          client_buffer(b),
          parser(p),
          upstream(u),
          outgoing(std::move(head), !p.is_done()) {}

    tcp::socket& client;
    beast::flat_buffer& client_buffer;
    RequestParser& parser;
    tcp::socket& upstream;
    OutgoingRequest outgoing;
    bool head_request = false;
    unsigned client_version = 11;
    bool client_keep_alive = true;

    // Why the head could not go upstream; the proxy answers with it.
    error_code head_failure;
    // Nothing while the request body is still on its way up.
    std::optional<Upload> up;
    AnswerPhase answer = AnswerPhase::Awaited;
    Relayed down;
};

bool watching(const Exchange& x);
asio::awaitable<void> watch_client(Exchange& x);
void end_download(Exchange& x);

// An HTTP/1 client's side of an exchange: its body read by its parser into one body buffer a
// piece at a time, its answer written as Http1Client writes it, and the watch of its side for
// a hang-up, which changes once the answer has started.
class ExchangeFront : public Http1Client<tcp::socket> {
  public:
    explicit ExchangeFront(Exchange& x)
        : Http1Client(x.client, x.head_request, x.client_version, x.client_keep_alive), x_(x) {}

    asio::awaitable<bool> head_sent(error_code ec) {
        if (!x_.outgoing.body_follows()) {
            x_.up = Upload::Whole;
        }
        if (ec) {
            x_.head_failure = ec;
            co_return false;
        }
        if (!x_.up && x_.client_version >= 11 && expects_continue(x_.parser.get().base())) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, n] =
                co_await asio::async_write(x_.client, asio::buffer(kContinue), use_tuple);
            (void)n;
            if (wec) {
                co_return false;
            }
        }
        co_return true;
    }

    asio::awaitable<RequestPiece> read_body() {
        if (!chunk_) {
            chunk_.emplace();
            make_room_for_body(x_.client_buffer, x_.parser);
        }
        auto& in = x_.parser.get();
        in.body().data = chunk_->get();
        in.body().size = kBodyChunk;
        auto [ec, n] = co_await http::async_read(x_.client, x_.client_buffer, x_.parser, use_tuple);
        (void)n;
        if (ec && ec != http::error::need_buffer) {
            co_return RequestPiece{.broken = true};
        }
        co_return RequestPiece{chunk_->get(), kBodyChunk - in.body().size, !x_.parser.is_done()};
    }

    void taken(std::size_t) {}

    // After the body the client is watched until the answer is through.
    asio::awaitable<void> body_done(Upload sent) {
        if (x_.outgoing.body_follows()) {
            x_.up = sent;
            if (sent == Upload::ClientBroke) {
                // The client went away or sent a broken body: nothing more can be answered.
                error_code ignored;
                x_.upstream.close(ignored);
                chunk_.reset();
                co_return;
            }
            // The room made for the body is not kept for the rest of a keep-alive connection.
            x_.client_buffer.shrink_to_fit();
        }
        auto watch = watch_client(x_);
        co_await std::move(watch);
        chunk_.reset();
    }

    asio::awaitable<bool> write_head(http::response<http::buffer_body>& res,
                                     const ResponsePlan& plan) {
        x_.answer = AnswerPhase::Started;
        if (!watching(x_) && x_.up) {
            error_code ignored;
            x_.client.cancel(ignored);
        }
        auto writing = Http1Client::write_head(res, plan);
        co_return co_await std::move(writing);
    }

    // Once the answer is complete (or broken), a body the client may still be sending is no
    // longer read, and the connection ends after this exchange.
    void answer_done(const Relayed& relayed) {
        x_.down = relayed;
        end_download(x_);
    }

  private:
    Exchange& x_;
    std::optional<BodyBuffer> chunk_;  // the request body's, while it goes up
};

}  // namespace

asio::awaitable<std::variant<Refusal, ForwardStart>> open_forward(const RequestHead& head,
                                                                  const ProxyContext& ctx) {
    using Opened = std::variant<Refusal, ForwardStart>;
    auto target = request_target(head);
    if (!target) {
        co_return Opened{text_response(http::status::bad_request, target.error().display())};
    }
    if (target->scheme != "http") {
        core::PolicyDecision refused{false, core::DecisionReason::UnsupportedProtocol,
                                     std::nullopt};
        log::record_decision(*ctx.log, target->scheme, target->host, target->port, {}, refused);
        co_return Opened{block_response(target->host, target->port,
                                        core::DecisionReason::UnsupportedProtocol, std::nullopt)};
    }
    auto judging = judge_destination(ctx, "http", target->host, target->port);
    const JudgedDestination judged = co_await std::move(judging);
    const core::PolicyDecision& decision = judged.decision;
    if (!decision.allowed) {
        co_return Opened{
            block_response(target->host, target->port, decision.reason, decision.matched_rule)};
    }
    auto outgoing = forward_request(head, *target);
    if (!outgoing) {
        co_return Opened{text_response(http::status::bad_request, outgoing.error().display())};
    }
    // The upstream is connected here, to the judged addresses, not by a client that would
    // look the name up again.
    auto [cec, upstream] = co_await connect_judged(ctx, judged);
    if (cec) {
        co_return Opened{
            text_response(http::status::bad_request, client_error_text("Connect", cec))};
    }
    co_return Opened{ForwardStart{std::move(*outgoing), std::move(upstream)}};
}

asio::awaitable<Next> forward(tcp::socket& client, beast::flat_buffer& buffer,
                              RequestParser& parser, const ProxyContext& ctx) {
    auto& request = parser.get();
    const RequestHead& head = request.base();
    // An answer of our own keeps the connection only when the request is wholly read.
    auto answer = [&](http::response<http::string_body>& res) -> asio::awaitable<Next> {
        bool keep = request.keep_alive() && parser.is_done();
        res.keep_alive(keep);
        res.version(request.version() < 11 ? 10 : 11);
        if (co_await write_response(client, res)) {
            co_return Next::Close;
        }
        co_return keep ? Next::KeepGoing : Next::Close;
    };

    auto opening = open_forward(head, ctx);
    auto opened = co_await std::move(opening);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
        co_return co_await answer(*refusal);
    }
    auto& [outgoing, upstream] = std::get<ForwardStart>(opened);

    Exchange x(client, buffer, parser, upstream, std::move(outgoing));
    x.head_request = request.method() == http::verb::head;
    x.client_version = request.version();
    x.client_keep_alive = request.keep_alive();
    ExchangeFront front(x);
    auto running = run_exchange(upstream, x.outgoing, front, x.head_request);
    if (!co_await std::move(running)) {
        if (!x.head_failure) {
            co_return Next::Close;  // the client could not be told to go on with its body
        }
        auto res = text_response(http::status::bad_request,
                                 client_error_text("SendRequest", x.head_failure));
        co_return co_await answer(res);
    }
    error_code ignored;
    upstream.close(ignored);

    switch (after_exchange(*x.up, x.down.outcome)) {
        case AfterExchange::KeepGoing:
            co_return Next::KeepGoing;
        case AfterExchange::Close:
            co_return Next::Close;
        case AfterExchange::AnswerFailure:
            break;
    }
    auto res = failed_exchange_answer(x.down.failure);
    co_return co_await answer(res);
}

bool watch_through_answer(bool readiness_wait, bool under_wine) {
    return readiness_wait || !under_wine;
}

namespace {

// While the answer is awaited, the client's side is read too: a client that goes away takes
// the upstream connection with it instead of leaving both open for as long as the origin
// stays silent. What it sends meanwhile are its next requests; they stay in its buffer, up to
// a bound, past which it waits for its answers unwatched. The watch goes on while the body
// is relayed (see watch_through_answer).
bool watching(const Exchange& x) {
    static const bool through_answer =
        watch_through_answer(kReadinessWait, platform::running_under_wine());
    return x.answer == AnswerPhase::Awaited || (x.answer == AnswerPhase::Started && through_answer);
}

asio::awaitable<void> watch_client(Exchange& x) {
    while (watching(x) && x.client_buffer.size() < kHeaderLimit) {
        auto [ec, n] =
            co_await x.client.async_read_some(x.client_buffer.prepare(kWatchChunk), use_tuple);
        x.client_buffer.commit(n);
        if (!watching(x)) {
            co_return;
        }
        if (ec) {
            x.up = Upload::ClientGone;
            error_code ignored;
            x.upstream.close(ignored);
            co_return;
        }
    }
}

// The answer has come or cannot come: the client's side is no longer watched, and a body
// still being sent is no longer wanted.
void end_download(Exchange& x) {
    x.answer = AnswerPhase::Done;
    error_code ignored;
    x.client.cancel(ignored);
    if (!x.up) {
        x.upstream.close(ignored);
    }
}

}  // namespace

}  // namespace sbx::proxy
