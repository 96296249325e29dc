// libFuzzer harness for the origin's response as the forwarding path frames it: the bytes
// after the first are what the origin sends; the first picks the request (HEAD or not) and
// the client (HTTP/1.0 or 1.1, keep-alive or not). The response is read the way the proxy
// reads it (head first, interim answers dropped, then the body in chunks through a
// buffer_body serializer) and written to a client stream. What the client receives must be
// one response that a strict parser reads whole, whose body is the origin's body as the
// origin framed it, and, when the connection is kept, nothing may follow it: a byte more
// would be read as the next response (response splitting).
// The head is planned by the proxy's own plan_response; the socket loop around it is the
// proxy's, written here over Beast's test streams and run synchronously.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "proxy/http_request.hpp"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyChunk = 512;  // small, so that bodies cross chunk edges

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct Relayed {
    bool complete = false;  // head and body reached the client
    bool keep = false;
    std::string body;  // the origin's body as its framing delimits it
};

Relayed relay(boost::asio::io_context& ioc, std::string_view origin_bytes, bool head_request,
              unsigned client_version, bool client_keep_alive, beast::test::stream& client) {
    Relayed out;
    beast::test::stream origin(ioc), origin_end(ioc);
    origin.connect(origin_end);
    origin_end.write_size(std::numeric_limits<std::size_t>::max());
    boost::asio::write(origin_end, boost::asio::buffer(origin_bytes.data(), origin_bytes.size()));
    origin_end.close();

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> rp;
    for (int interim = 0;; ++interim) {
        rp.emplace();
        rp->header_limit(kHeaderLimit);
        rp->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (head_request) {
            rp->skip(true);
        }
        beast::error_code ec;
        http::read_header(origin, buffer, *rp, ec);
        if (ec) {
            return out;
        }
        unsigned status = rp->get().result_int();
        if (status / 100 != 1 || status == 101 || interim >= 100) {
            break;
        }
    }
    auto& res = rp->get();
    auto plan = sbx::net::plan_response(res, head_request, client_version, client_keep_alive,
                                        rp->need_eof());
    if (!plan) {
        return out;  // the proxy answers 502 and passes none of it on
    }
    out.keep = plan->keep;

    http::serializer<false, http::buffer_body> sr{res};
    auto chunk = std::make_unique<char[]>(kBodyChunk);
    beast::error_code wec;
    http::write_header(client, sr, wec);
    check(!wec);
    const bool bodiless = plan->bodiless;
    while (!bodiless && !sr.is_done()) {
        if (!rp->is_done()) {
            res.body().data = chunk.get();
            res.body().size = kBodyChunk;
            beast::error_code rec;
            http::read(origin, buffer, *rp, rec);
            if (rec == http::error::need_buffer) {
                rec = {};
            }
            if (rec) {
                return out;  // the origin broke its framing: the proxy drops the connection
            }
            res.body().size = kBodyChunk - res.body().size;
            out.body.append(chunk.get(), res.body().size);
            res.body().data = res.body().size != 0 ? chunk.get() : nullptr;
            res.body().more = !rp->is_done();
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        http::write(client, sr, wec);
        if (wec == http::error::need_buffer) {
            wec = {};
        }
        check(!wec);
    }
    out.complete = true;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool head_request = data[0] & 1;
    const unsigned client_version = (data[0] & 2) ? 10 : 11;
    const bool client_keep_alive = data[0] & 4;
    std::string_view origin_bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    boost::asio::io_context ioc;
    beast::test::stream client(ioc), client_end(ioc);
    client.connect(client_end);
    client.write_size(std::numeric_limits<std::size_t>::max());
    Relayed r = relay(ioc, origin_bytes, head_request, client_version, client_keep_alive, client);
    if (!r.complete) {
        return 0;
    }
    // The client's view: the bytes it received, then the end of the connection when the
    // proxy does not keep it.
    std::string received = client_end.str();
    http::response_parser<http::string_body> cp;
    cp.header_limit(std::numeric_limits<std::uint32_t>::max());
    cp.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) {
        cp.skip(true);
    }
    cp.eager(true);
    beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !cp.is_done() && used < received.size()) {
        std::size_t n =
            cp.put(boost::asio::buffer(received.data() + used, received.size() - used), ec);
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        used += n;
        if (n == 0) {
            break;
        }
    }
    if (!ec && !cp.is_done() && !r.keep) {
        cp.put_eof(ec);
    }
    check(!ec && cp.is_done());
    check(cp.get().body() == r.body);
    if (r.keep) {
        check(used == received.size());
        check(!cp.need_eof());
    }
    return 0;
}
