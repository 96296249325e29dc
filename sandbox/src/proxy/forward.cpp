// Plain HTTP forwarding: a judged request sent to its origin and the answer streamed back.
#include "proxy/forward.hpp"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/matcher/decision.hpp"
#include "log/decision_log.hpp"
#include "platform/features.hpp"
#include "proxy/http_reply.hpp"
#include "proxy/judge.hpp"
#include "proxy/upstream.hpp"

namespace sbx::net {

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
// Body buffers a thread keeps for its next exchanges.
constexpr std::size_t kSpareBodyBuffers = 4;

// A body buffer of kBodyChunk bytes. Every exchange with a body needs one or two, and
// allocating and freeing 64 KiB per request showed high in profiles (the allocator
// consolidates and trims its heap around blocks that size), so a thread keeps a few spare
// ones. A buffer goes back to the thread that drops it; no lock is involved.
class BodyBuffer {
  public:
    BodyBuffer() {
        auto& spare = spares();
        if (spare.empty()) {
            data_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        } else {
            data_ = std::move(spare.back());
            spare.pop_back();
        }
    }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer() {
        auto& spare = spares();
        if (spare.size() < kSpareBodyBuffers) {
            spare.push_back(std::move(data_));
        }
    }

    char* get() const { return data_.get(); }

  private:
    // Not inlined: a coroutine may resume on another thread, and the compiler must not carry
    // one thread's address across a suspension.
    [[gnu::noinline]] static std::vector<std::unique_ptr<char[]>>& spares() {
        thread_local std::vector<std::unique_ptr<char[]>> list;
        return list;
    }

    std::unique_ptr<char[]> data_;
};

bool header_equals(const RequestHead& head, http::field name, std::string_view value) {
    auto it = head.find(name);
    if (it == head.end()) {
        return false;
    }
    return beast::iequals(it->value(), value);
}

struct Exchange {
    Exchange(tcp::socket& c, beast::flat_buffer& b, RequestParser& p, tcp::socket& u,
             RequestHead head)
        : client(c), client_buffer(b), parser(p), upstream(u), outgoing(std::move(head)) {}

    tcp::socket& client;
    beast::flat_buffer& client_buffer;
    RequestParser& parser;
    tcp::socket& upstream;
    http::request<http::buffer_body> outgoing;
    bool head_request = false;
    unsigned client_version = 11;
    bool client_keep_alive = true;

    bool upload_done = false;
    bool upload_failed = false;  // the request body did not arrive whole
    bool download_done = false;
    bool client_gone = false;  // the client closed before its answer was complete
    bool response_started = false;
    bool response_ok = false;            // the response reached the client whole
    bool keep_after = false;             // the response's framing lets the connection go on
    std::optional<std::string> failure;  // why the exchange failed before a response
    http::status failure_status = http::status::bad_request;
};

asio::awaitable<void> watch_client(Exchange& x);
asio::awaitable<void> upload(Exchange& x, http::serializer<true, http::buffer_body>& sr);
asio::awaitable<void> download(Exchange& x);

}  // namespace

asio::awaitable<std::variant<Refusal, ForwardStart>> open_forward(const RequestHead& head,
                                                                  const ProxyContext& ctx) {
    using Opened = std::variant<Refusal, ForwardStart>;
    auto target = request_target(head);
    if (!target) {
        co_return Opened{text_response(http::status::bad_request, target.error().display())};
    }
    if (target->scheme != "http") {
        PolicyDecision refused{false, DecisionReason::UnsupportedProtocol, std::nullopt};
        record_decision(*ctx.log, target->scheme, target->host, target->port, {}, refused);
        co_return Opened{block_response(target->host, target->port,
                                        DecisionReason::UnsupportedProtocol, std::nullopt)};
    }
    auto judging = judge_destination(ctx, "http", target->host, target->port);
    const JudgedDestination judged = co_await std::move(judging);
    const PolicyDecision& decision = judged.decision;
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
    x.outgoing.body().data = nullptr;
    x.outgoing.body().size = 0;
    x.outgoing.body().more = !parser.is_done();

    http::serializer<true, http::buffer_body> sr{x.outgoing};
    error_code head_ec;
    if (parser.is_done()) {
        auto [ec, n] = co_await http::async_write(upstream, sr, use_tuple);
        (void)n;
        head_ec = ec == http::error::need_buffer ? error_code{} : ec;
        x.upload_done = true;
    } else {
        auto [ec, n] = co_await http::async_write_header(upstream, sr, use_tuple);
        (void)n;
        head_ec = ec;
    }
    if (head_ec) {
        auto res =
            text_response(http::status::bad_request, client_error_text("SendRequest", head_ec));
        co_return co_await answer(res);
    }
    if (!x.upload_done && request.version() >= 11 &&
        header_equals(head, http::field::expect, "100-continue")) {
        // The client waits for this before it sends the body; the upstream's own interim
        // answer is not passed on.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(kContinue), use_tuple);
        (void)n;
        if (ec) {
            co_return Next::Close;
        }
    }

    if (x.upload_done) {
        auto both = download(x) && watch_client(x);
        co_await std::move(both);
    } else {
        auto both = upload(x, sr) && download(x);
        co_await std::move(both);
    }
    error_code ignored;
    upstream.close(ignored);

    if (x.client_gone) {
        co_return Next::Close;
    }
    if (!x.response_started) {
        if (x.upload_failed && !x.failure) {
            co_return Next::Close;
        }
        auto res =
            text_response(x.failure_status,
                          x.failure.value_or(client_error_text("SendRequest", asio::error::eof)));
        co_return co_await answer(res);
    }
    if (!x.response_ok) {
        co_return Next::Close;
    }
    if (!x.keep_after || !parser.is_done() || x.upload_failed) {
        co_return Next::Close;
    }
    co_return Next::KeepGoing;
}

asio::awaitable<error_code> read_final_head(tcp::socket& upstream, beast::flat_buffer& buffer,
                                            std::optional<ResponseParser>& parser,
                                            bool head_request, const InterimSink& interim) {
    for (;;) {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_request) {
            parser->skip(true);
        }
        auto [ec, n] = co_await http::async_read_header(upstream, buffer, *parser, use_tuple);
        (void)n;
        if (ec) {
            co_return ec;
        }
        const unsigned status = parser->get().result_int();
        if (status / 100 != 1 || status == 101) {
            co_return error_code{};
        }
        auto passing = interim(parser->get());
        if (!co_await std::move(passing)) {
            co_return asio::error::operation_aborted;
        }
    }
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
    return !x.download_done && (through_answer || !x.response_started);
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
            x.client_gone = true;
            error_code ignored;
            x.upstream.close(ignored);
            co_return;
        }
    }
}

// The request body, client to upstream, piece by piece; then the client is watched until
// the answer is through.
asio::awaitable<void> upload(Exchange& x, http::serializer<true, http::buffer_body>& sr) {
    BodyBuffer chunk;
    make_room_for_body(x.client_buffer, x.parser);
    auto& in = x.parser.get();
    while (!x.parser.is_done()) {
        in.body().data = chunk.get();
        in.body().size = kBodyChunk;
        auto [rec, rn] = co_await http::async_read(x.client, x.client_buffer, x.parser, use_tuple);
        (void)rn;
        if (rec == http::error::need_buffer) {
            rec = {};
        }
        if (rec) {
            // The client went away or sent a broken body: nothing more can be answered.
            x.upload_failed = true;
            x.upload_done = true;
            error_code ignored;
            x.upstream.close(ignored);
            co_return;
        }
        x.outgoing.body().size = kBodyChunk - in.body().size;
        // No bytes, no buffer: an empty last buffer would make the chunked serializer write
        // the last chunk twice (see download).
        x.outgoing.body().data = x.outgoing.body().size != 0 ? chunk.get() : nullptr;
        x.outgoing.body().more = !x.parser.is_done();
        auto [wec, wn] = co_await http::async_write(x.upstream, sr, use_tuple);
        (void)wn;
        if (wec == http::error::need_buffer) {
            wec = {};
        }
        if (wec) {
            // The upstream stopped reading; its answer, if any, is still to be relayed.
            x.upload_failed = true;
            break;
        }
    }
    x.upload_done = true;
    // The room made for the body is not kept for the rest of a keep-alive connection.
    x.client_buffer.shrink_to_fit();
    co_await watch_client(x);
}

// The answer has come or cannot come: the client's side is no longer watched, and a body
// still being sent is no longer wanted.
void end_download(Exchange& x) {
    x.download_done = true;
    error_code ignored;
    x.client.cancel(ignored);
    if (!x.upload_done) {
        x.upstream.close(ignored);
    }
}

// The response, upstream to client: head first, then the body streamed through.
asio::awaitable<void> download(Exchange& x) {
    beast::flat_buffer upstream_buffer;
    std::optional<ResponseParser> rp;
    // 100 Continue was the proxy's to give; the other interim answers go on to a client that
    // can read them (HTTP/1.0 clients cannot).
    bool interim_failed = false;
    const InterimSink pass_interim =
        [&x, &interim_failed](http::response<http::buffer_body>& interim) -> asio::awaitable<bool> {
        if (interim.result_int() == 100 || x.client_version < 11) {
            co_return true;
        }
        // An interim answer is a head alone, whatever framing it names.
        http::serializer<false, http::buffer_body> sr{interim};
        auto [wec, wn] = co_await http::async_write_header(x.client, sr, use_tuple);
        (void)wn;
        interim_failed = static_cast<bool>(wec);
        co_return !wec;
    };
    auto reading = read_final_head(x.upstream, upstream_buffer, rp, x.head_request, pass_interim);
    error_code ec = co_await std::move(reading);
    if (interim_failed) {
        x.client_gone = true;
        end_download(x);
        co_return;
    }

    auto& res = rp->get();
    ResponsePlan plan;
    if (!ec) {
        auto planned = plan_response(res, x.head_request, x.client_version, x.client_keep_alive,
                                     rp->need_eof());
        if (planned) {
            plan = *planned;
        } else {
            ec = planned.error();
        }
    }
    if (ec) {
        // A response the client could split differently from the proxy is not passed on:
        // the exchange failed, and the fault lies with the origin, so the status is 502.
        if (is_framing_error(ec)) {
            x.failure_status = http::status::bad_gateway;
        }
        x.failure = client_error_text("SendRequest", ec);
        end_download(x);
        co_return;
    }
    const bool bodiless = plan.bodiless;
    const bool keep = plan.keep;
    x.keep_after = keep;
    x.response_started = true;
    if (!watching(x) && x.upload_done) {
        error_code ignored;
        x.client.cancel(ignored);
    }

    http::serializer<false, http::buffer_body> sr{res};
    bool ok = true;
    {
        auto [wec, wn] = co_await http::async_write_header(x.client, sr, use_tuple);
        (void)wn;
        ok = !wec;
    }
    std::optional<BodyBuffer> chunk;
    if (!bodiless) {
        chunk.emplace();
        make_room_for_body(upstream_buffer, *rp);
    }
    while (ok && !bodiless && !sr.is_done()) {
        if (!rp->is_done()) {
            res.body().data = chunk->get();
            res.body().size = kBodyChunk;
            auto [rec, rn] = co_await http::async_read(x.upstream, upstream_buffer, *rp, use_tuple);
            (void)rn;
            if (rec == http::error::need_buffer) {
                rec = {};
            }
            if (rec) {
                ok = false;
                break;
            }
            res.body().size = kBodyChunk - res.body().size;
            // No bytes this time: no buffer either. A chunked serializer given an empty
            // buffer as the last one writes an empty chunk and then the last chunk, and the
            // client reads the second "0" as the start of the next response.
            res.body().data = res.body().size != 0 ? chunk->get() : nullptr;
            res.body().more = !rp->is_done();
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        auto [wec, wn] = co_await http::async_write(x.client, sr, use_tuple);
        (void)wn;
        if (wec == http::error::need_buffer) {
            wec = {};
        }
        if (wec) {
            ok = false;
        }
    }
    x.response_ok = ok;
    // The answer is complete (or broken) while the client may still be sending a body: that
    // body is no longer read, and the connection ends after this exchange.
    end_download(x);
}

}  // namespace

}  // namespace sbx::net
