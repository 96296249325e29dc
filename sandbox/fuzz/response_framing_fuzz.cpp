// libFuzzer harness for the origin's response as the forwarding path frames it: the bytes
// after the first are what the origin sends; the first picks the request (HEAD or not) and
// the client (HTTP/1.0 or 1.1, keep-alive or not). The proxy's own relay (relay_response to
// an HTTP/1 client) runs over Beast's in-memory streams, with small body pieces so that bodies
// cross their edges. What the client receives must be the interim answers it can read (never
// 100, none to HTTP/1.0), then one response that a strict parser reads whole, whose body is
// the origin's body as the origin framed it, and, when the connection is kept, nothing may
// follow it: a byte more would be read as the next response (response splitting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/server/http_exchange.hpp"
#include "proxy/wire/http_framing.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kPiece = 512;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The proxy's HTTP/1 client, with the body as it passes recorded.
class RecordingClient : public sbx::proxy::Http1Client<beast::test::stream> {
  public:
    using Http1Client::Http1Client;

    // The client's stream takes everything: a write refused would be the relay's fault.
    asio::awaitable<bool> write_interim(http::response<http::buffer_body>& interim) {
        auto writing = Http1Client::write_interim(interim);
        const bool ok = co_await std::move(writing);
        check(ok);
        co_return ok;
    }

    asio::awaitable<bool> write_head(http::response<http::buffer_body>& res,
                                     const sbx::proxy::ResponsePlan& plan) {
        headed = true;
        auto writing = Http1Client::write_head(res, plan);
        const bool ok = co_await std::move(writing);
        check(ok);
        co_return ok;
    }

    asio::awaitable<bool> write_body(http::response<http::buffer_body>& res, const char* data,
                                     std::size_t n, bool more) {
        body.append(data == nullptr ? "" : data, n);
        auto writing = Http1Client::write_body(res, data, n, more);
        const bool ok = co_await std::move(writing);
        check(ok);
        co_return ok;
    }

    bool headed = false;
    std::string body;  // the origin's body as its framing delimits it
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool head_request = data[0] & 1;
    const unsigned client_version = (data[0] & 2) ? 10 : 11;
    const bool client_keep_alive = data[0] & 4;
    std::string_view origin_bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    asio::io_context ioc;
    beast::test::stream origin(ioc), origin_end(ioc), client(ioc), client_end(ioc);
    origin.connect(origin_end);
    origin_end.write_size(std::numeric_limits<std::size_t>::max());
    asio::write(origin_end, asio::buffer(origin_bytes.data(), origin_bytes.size()));
    origin_end.close();
    client.connect(client_end);
    client.write_size(std::numeric_limits<std::size_t>::max());
    RecordingClient recorder(client, head_request, client_version, client_keep_alive, kPiece);
    sbx::proxy::Relayed relayed;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto relaying = sbx::proxy::relay_response(origin, recorder, head_request);
            relayed = co_await std::move(relaying);
        },
        [](const std::exception_ptr& e) { check(!e); });
    ioc.run();
    using sbx::proxy::Download;
    // Nothing of an answer the proxy does not pass on reaches the client (it answers 502 or
    // 400 of its own), and an origin that broke its framing mid-body ends the connection.
    // Interim answers may have gone before.
    if (relayed.outcome == Download::Failed) {
        check(!recorder.headed);
        check(static_cast<bool>(relayed.failure));
        return 0;
    }
    check(relayed.outcome != Download::ClientGone);
    if (relayed.outcome == Download::Cut) {
        return 0;
    }
    const bool keep = relayed.outcome == Download::Reusable;
    // The client's view: the bytes it received, then the end of the connection when the
    // proxy does not keep it.
    std::string received(client_end.str());
    beast::error_code ec;
    std::size_t used = 0;
    // The interim answers first, each a head alone, then the final answer.
    std::optional<http::response_parser<http::string_body>> cp;
    for (;;) {
        cp.emplace();
        cp->header_limit(std::numeric_limits<std::uint32_t>::max());
        cp->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_request) {
            cp->skip(true);
        }
        cp->eager(true);
        while (!ec && !cp->is_done() && used < received.size()) {
            std::size_t n =
                cp->put(asio::buffer(received.data() + used, received.size() - used), ec);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            used += n;
            if (n == 0) {
                break;
            }
        }
        check(!ec && cp->is_header_done());
        const unsigned status = cp->get().result_int();
        if (status / 100 != 1 || status == 101) {
            break;
        }
        check(status != 100 && client_version == 11 && cp->is_done());
    }
    if (!ec && !cp->is_done() && !keep) {
        cp->put_eof(ec);
    }
    check(!ec && cp->is_done());
    check(cp->get().body() == recorder.body);
    if (keep) {
        check(used == received.size());
        check(!cp->need_eof());
    }
    return 0;
}
