// Asio's and Beast's inlined internals trip GCC's -Wnull-dereference (false positives in
// the scheduler and the parsers); nothing of ours is hidden by this.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "proxy/http_proxy.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/matcher/decision.hpp"
#include "log/decision_log.hpp"
#include "platform/console.hpp"
#include "proxy/http_request.hpp"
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

// Large header blocks (cookies, tokens) are common; hold a request head up to this size.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Body pieces of forwarded requests and responses.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Tunnel reads: large enough that bulk transfers cost few system calls per megabyte.
constexpr std::size_t kRelayChunk = 256 * 1024;
// Reads of a client's side while its answer is awaited: they only find out whether it is
// still there, and keep what it sends next.
constexpr std::size_t kWatchChunk = 4096;
// What a closing connection still reads from its client so the answer is not reset away.
constexpr std::size_t kDrainLimit = 256 * 1024;

// With a readiness-based reactor (epoll, kqueue) a tunnel direction can wait for data before
// it owns a buffer, so an idle tunnel holds none. IOCP completes reads into a buffer posted in
// advance; there each direction keeps a buffer that starts small and grows while the transfer
// stays bulk.
#if defined(BOOST_ASIO_HAS_IOCP)
constexpr bool kReadinessWait = false;
#else
constexpr bool kReadinessWait = true;
#endif
constexpr std::size_t kIocpFirstChunk = 16 * 1024;
// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr std::size_t kHttp2PrefaceSize = 24;

// Parts of a line can come from the client (a host, an error text): escaped, each diagnostic
// stays one line.
void write_diagnostic(std::string_view line) {
    platform::write_stderr(one_line(line) + "\n");
}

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

// Ends a connection after its last answer: our side stops sending, what the client has
// already sent is read and dropped (bounded), then the socket closes. Closing with unread
// data would make the system reset the connection, and a reset can destroy the answer
// before the client has read it.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) {
            break;
        }
        drained += n;
    }
    socket.close(ignored);
}

template <class Response>
asio::awaitable<error_code> write_response(tcp::socket& socket, Response& res) {
    auto [ec, n] = co_await http::async_write(socket, res, use_tuple);
    (void)n;
    co_return ec;
}

// ---- CONNECT tunnels -------------------------------------------------------------------------

struct TunnelState {
    tcp::socket& client;
    tcp::socket& target;
    bool failed = false;
    error_code error;

    void fail(const error_code& ec) {
        if (failed) {
            return;
        }
        failed = true;
        error = ec;
        // Closing both ends stops the other direction at once.
        error_code ignored;
        client.close(ignored);
        target.close(ignored);
    }
};

// Readiness-based copying. A direction owns no buffer while it waits: it reads into its
// thread's scratch buffer and writes straight on, without suspending in between. Only bytes
// the destination cannot take at once are copied into a buffer of their own, which lives until
// they are written. Idle tunnels thus hold no buffers, and bulk tunnels allocate nothing.
// The calling thread's scratch buffer. Not inlined: a coroutine may resume on another thread,
// and the compiler must not carry one thread's address across a suspension.
[[gnu::noinline]] char* relay_scratch() {
    thread_local std::unique_ptr<char[]> scratch =
        std::make_unique_for_overwrite<char[]>(kRelayChunk);
    return scratch.get();
}

asio::awaitable<void> pump_ready(tcp::socket& from, tcp::socket& to, TunnelState& state) {
    for (;;) {
        auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
        if (wec) {
            state.fail(wec);
            co_return;
        }
        for (;;) {
            char* scratch = relay_scratch();
            error_code ec;
            std::size_t n = from.read_some(asio::buffer(scratch, kRelayChunk), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                break;
            }
            if (ec == asio::error::eof) {
                error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (ec) {
                state.fail(ec);
                co_return;
            }
            std::size_t sent = to.write_some(asio::buffer(scratch, n), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec = {};
                sent = 0;
            }
            if (ec) {
                state.fail(ec);
                co_return;
            }
            if (sent < n) {
                // The destination is full: keep the rest apart and wait until it is taken.
                auto rest = std::make_unique_for_overwrite<char[]>(n - sent);
                std::memcpy(rest.get(), scratch + sent, n - sent);
                auto [aec, written] =
                    co_await asio::async_write(to, asio::buffer(rest.get(), n - sent), use_tuple);
                (void)written;
                if (aec) {
                    state.fail(aec);
                    co_return;
                }
            }
            if (n < kRelayChunk) {
                break;  // drained for now: wait for more
            }
        }
    }
}

// Completion-based copying (IOCP): a read needs its buffer posted in advance, so a direction
// keeps one, small at first and grown while the transfer stays bulk.
asio::awaitable<void> pump_posted(tcp::socket& from, tcp::socket& to, TunnelState& state) {
    std::size_t size = kIocpFirstChunk;
    auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), size), use_tuple);
        if (ec == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (ec) {
            state.fail(ec);
            co_return;
        }
        auto [wec, written] =
            co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
        (void)written;
        if (wec) {
            state.fail(wec);
            co_return;
        }
        if (n == size && size < kRelayChunk) {
            size = std::min(size * 4, kRelayChunk);
            buffer = std::make_unique_for_overwrite<char[]>(size);
        }
    }
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, TunnelState& state) {
    if constexpr (kReadinessWait) {
        return pump_ready(from, to, state);
    } else {
        return pump_posted(from, to, state);
    }
}

// The tunnel of one CONNECT: bytes the client sent behind its request go to the target first,
// then both directions are copied; each side's end of sending is passed on, and the tunnel
// ends when both directions have ended.
asio::awaitable<void> run_tunnel(tcp::socket client, tcp::socket target, std::string early_bytes,
                                 std::string session_id) {
    TunnelState state{client, target, false, {}};
    if (!early_bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(target, asio::buffer(early_bytes), use_tuple);
        (void)n;
        if (ec) {
            state.fail(ec);
        }
        std::string().swap(early_bytes);
    }
    if constexpr (kReadinessWait) {
        // Both directions read and write without blocking: a full destination must come back
        // as "would block", never stall a worker thread.
        error_code ec;
        client.non_blocking(true, ec);
        if (!ec) {
            target.non_blocking(true, ec);
        }
        if (ec) {
            state.fail(ec);
        }
    }
    if (!state.failed) {
        auto both = pump(client, target, state) && pump(target, client, state);
        co_await std::move(both);
    }
    if (state.failed) {
        write_diagnostic("sandbox: CONNECT tunnel error (session=" + session_id +
                         "): " + ProxyError::request(io_error_text(state.error)).display());
    }
    error_code ignored;
    client.close(ignored);
    target.close(ignored);
}

struct TunnelPlan {
    tcp::socket target;
    std::string early_bytes;
};

// Judges a CONNECT and answers it. Returns the open target when the 200 has gone out; every
// other answer ends the connection.
asio::awaitable<std::optional<TunnelPlan>> answer_connect(tcp::socket& client,
                                                          beast::flat_buffer& buffer,
                                                          const RequestHead& request,
                                                          const HttpProxyContext& ctx) {
    auto refuse = [&](http::response<http::string_body>& res) -> asio::awaitable<void> {
        // A refused CONNECT ends its connection: whatever the client sent behind the request
        // was meant for the tunnel, not as a next request.
        res.keep_alive(false);
        co_await write_response(client, res);
        co_await close_gracefully(client);
    };

    auto authority = target_authority(request.target());
    if (!authority) {
        auto res = text_response(http::status::bad_request, "Missing CONNECT authority");
        co_await refuse(res);
        co_return std::nullopt;
    }
    auto split = split_host_port(*authority, 443);
    if (!split) {
        auto res = text_response(http::status::bad_request, split.error().display());
        co_await refuse(res);
        co_return std::nullopt;
    }
    const std::string& host = split->host;
    std::uint16_t port = split->port;

    auto judging = judge_destination(*ctx.matcher, *ctx.log, "connect", host, port);
    const JudgedDestination judged = co_await std::move(judging);
    const PolicyDecision& decision = judged.decision;
    if (!decision.allowed) {
        auto res = block_response(host, port, decision.reason, decision.matched_rule);
        co_await refuse(res);
        co_return std::nullopt;
    }

    // Only the addresses the policy judged are connected to: a second lookup could answer
    // differently and lead past a deny rule.
    auto [ec, target] = co_await connect_target(judged.targets, port, ctx.own_endpoints);
    if (ec) {
        std::string text = io_error_text(ec);
        write_diagnostic("sandbox: CONNECT target connection failed (session=" + ctx.session_id +
                         "): " + text);
        auto res = text_response(http::status::bad_gateway, "Failed to connect to target: " + text);
        co_await refuse(res);
        co_return std::nullopt;
    }

    std::string ok =
        "HTTP/1.1 200 OK\r\ndate: " + http_date(std::chrono::system_clock::now()) + "\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(client, asio::buffer(ok), use_tuple);
    (void)n;
    if (wec) {
        write_diagnostic("sandbox: CONNECT tunnel error (session=" + ctx.session_id +
                         "): " + ProxyError::request(io_error_text(wec)).display());
        co_return std::nullopt;
    }
    TunnelPlan plan{std::move(target), std::string()};
    auto rest = buffer.data();
    plan.early_bytes.assign(static_cast<const char*>(rest.data()), rest.size());
    buffer.consume(buffer.size());
    co_return plan;
}

// ---- Plain forwarding --------------------------------------------------------------------------

using RequestParser = http::request_parser<http::buffer_body>;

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

// While the answer is awaited, the client's side is read too: a client that goes away takes
// the upstream connection with it instead of leaving both open for as long as the origin
// stays silent. What it sends meanwhile are its next requests; they stay in its buffer, up to
// a bound, past which it waits for its answers unwatched. With readiness-based I/O the watch
// goes on while the body is relayed; a read posted in advance (IOCP) is withdrawn once the
// answer starts, as under Wine it held up the writes of the body to the same socket.
bool watching(const Exchange& x) {
    return !x.download_done && (kReadinessWait || !x.response_started);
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
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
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
        x.outgoing.body().data = chunk.get();
        x.outgoing.body().size = kBodyChunk - in.body().size;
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
    co_await watch_client(x);
}

bool is_framing_error(const error_code& ec) {
    return ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
           ec == http::error::multiple_content_length;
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
    std::optional<http::response_parser<http::buffer_body>> rp;
    error_code ec;
    // Interim answers come before the final one, any number of them. 100 Continue was the
    // proxy's to give; the others go on to a client that can read them (HTTP/1.0 clients
    // cannot). 101 is no interim answer: HTTP ends on the connection with it.
    for (;;) {
        rp.emplace();
        rp->header_limit(kHeaderLimit);
        rp->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (x.head_request) {
            rp->skip(true);
        }
        auto [rec, n] =
            co_await http::async_read_header(x.upstream, upstream_buffer, *rp, use_tuple);
        (void)n;
        ec = rec;
        if (ec) {
            break;
        }
        unsigned status = rp->get().result_int();
        if (status / 100 != 1 || status == 101) {
            break;
        }
        if (status == 100 || x.client_version < 11) {
            continue;
        }
        // An interim answer is a head alone, whatever framing it names.
        http::serializer<false, http::buffer_body> interim{rp->get()};
        auto [wec, wn] = co_await http::async_write_header(x.client, interim, use_tuple);
        (void)wn;
        if (wec) {
            x.client_gone = true;
            end_download(x);
            co_return;
        }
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
    std::unique_ptr<char[]> chunk;
    if (!bodiless) {
        chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    }
    while (ok && !bodiless && !sr.is_done()) {
        if (!rp->is_done()) {
            res.body().data = chunk.get();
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
            res.body().data = res.body().size != 0 ? chunk.get() : nullptr;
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

enum class Next { KeepGoing, Close };

asio::awaitable<Next> forward(tcp::socket& client, beast::flat_buffer& buffer,
                              RequestParser& parser, const HttpProxyContext& ctx) {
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

    auto target = request_target(head);
    if (!target) {
        auto res = text_response(http::status::bad_request, target.error().display());
        co_return co_await answer(res);
    }
    if (target->scheme != "http") {
        PolicyDecision refused{false, DecisionReason::UnsupportedProtocol, std::nullopt};
        record_decision(*ctx.log, target->scheme, target->host, target->port, {}, refused);
        auto res = block_response(target->host, target->port, DecisionReason::UnsupportedProtocol,
                                  std::nullopt);
        co_return co_await answer(res);
    }
    auto judging = judge_destination(*ctx.matcher, *ctx.log, "http", target->host, target->port);
    const JudgedDestination judged = co_await std::move(judging);
    const PolicyDecision& decision = judged.decision;
    if (!decision.allowed) {
        auto res =
            block_response(target->host, target->port, decision.reason, decision.matched_rule);
        co_return co_await answer(res);
    }
    auto outgoing = forward_request(head, *target);
    if (!outgoing) {
        auto res = text_response(http::status::bad_request, outgoing.error().display());
        co_return co_await answer(res);
    }

    // The upstream is connected here, to the judged addresses, not by a client that would
    // look the name up again.
    auto [cec, upstream] = co_await connect_target(judged.targets, target->port, ctx.own_endpoints);
    if (cec) {
        auto res = text_response(http::status::bad_request, client_error_text("Connect", cec));
        co_return co_await answer(res);
    }

    Exchange x(client, buffer, parser, upstream, std::move(*outgoing));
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

// ---- One connection ----------------------------------------------------------------------------

bool is_parse_error(const error_code& ec) {
    return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> serve_http1(tcp::socket client, beast::flat_buffer buffer,
                                  std::shared_ptr<const HttpProxyContext> ctx) {
    std::optional<TunnelPlan> tunnel;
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
            tunnel = co_await answer_connect(client, buffer, parser.get().base(), *ctx);
            break;
        }
        Next next = co_await forward(client, buffer, parser, *ctx);
        if (next == Next::KeepGoing) {
            continue;
        }
        if (next == Next::Close) {
            co_await close_gracefully(client);
        }
        co_return;
    }
    if (tunnel) {
        // The request's buffers are no longer needed while the tunnel lives.
        buffer.clear();
        buffer.shrink_to_fit();
        auto tunnel_task = run_tunnel(std::move(client), std::move(tunnel->target),
                                      std::move(tunnel->early_bytes), ctx->session_id);
        co_await std::move(tunnel_task);
    }
}

// A connection's first bytes decide its protocol. Everything is HTTP/1.x for now; a
// connection that opens with the HTTP/2 preface is where HTTP/2 will branch off.
asio::awaitable<void> serve_connection(tcp::socket client,
                                       std::shared_ptr<const HttpProxyContext> ctx) {
    error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await client.async_read_some(buffer.prepare(1024), use_tuple);
    if (ec) {
        co_return;
    }
    buffer.commit(n);
    std::string_view first(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (first.size() >= kHttp2PrefaceSize && starts_like_http2_preface(first)) {
        // HTTP/2 with prior knowledge is not served yet: ending the connection tells such a
        // client more than an HTTP/1 answer it cannot read.
        co_return;
    }
    auto http1 = serve_http1(std::move(client), std::move(buffer), std::move(ctx));
    co_await std::move(http1);
}

bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again || ec == asio::error::would_block;
}

}  // namespace

asio::awaitable<error_code> serve_http(tcp::acceptor listener,
                                       std::shared_ptr<const HttpProxyContext> context) {
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto [ec, socket] =
            co_await listener.async_accept(asio::make_strand(listener.get_executor()), use_tuple);
        if (!ec) {
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(std::move(socket), context), asio::detached);
            continue;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            !listener.is_open()) {
            co_return ec;
        }
        if (is_connection_error(ec)) {
            continue;
        }
        // Out of descriptors or buffers (or anything else unexpected that leaves the listener
        // open): say so and give the system a moment instead of spinning on an accept that
        // fails again at once.
        write_diagnostic("sandbox: HTTP accept error: " + io_error_text(ec));
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
    }
}

}  // namespace sbx::net
