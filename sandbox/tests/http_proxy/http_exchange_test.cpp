// The request's way up and the answer's relay over in-memory streams, and what an exchange's
// two outcomes leave the connection to do.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "proxy/server/http_exchange.hpp"
#include "proxy/wire/http_framing.hpp"

namespace sbx::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Runs `task` on `ioc` until nothing is left to do, its exception rethrown.
template <class Task>
void run_to_end(asio::io_context& ioc, Task task) {
    asio::co_spawn(ioc, std::move(task), [](const std::exception_ptr& e) {
        if (e) {
            std::rethrow_exception(e);
        }
    });
    ioc.run();
}

// A client's request body as a list of pieces, handed over one at a time.
struct ScriptedBody {
    struct Piece {
        std::string bytes;
        bool more = false;
        bool broken = false;
    };
    std::vector<Piece> pieces;
    std::size_t next = 0;
    std::size_t taken_bytes = 0;

    asio::awaitable<RequestPiece> read_body() {
        const Piece& p = pieces.at(next++);
        co_return RequestPiece{p.bytes.data(), p.bytes.size(), p.more, p.broken};
    }
    void taken(std::size_t n) { taken_bytes += n; }
};

struct Sent {
    boost::system::error_code head;
    Upload upload = Upload::Whole;
    std::string received;  // what the origin was sent
    std::size_t taken = 0;
};

// Sends a POST with `field` (a framing of its body) and `pieces` of body to an origin; when
// `origin_gone`, the connection to it fails once the head has gone.
Sent send(http::field field, std::string_view value, std::vector<ScriptedBody::Piece> pieces,
          bool origin_gone = false) {
    asio::io_context ioc;
    beast::test::stream up(ioc), up_end(ioc);
    up.connect(up_end);
    RequestHead head;
    head.method(http::verb::post);
    head.target("/");
    head.version(11);
    head.set(http::field::host, "a");
    head.set(field, value);
    const bool body_follows = !pieces.empty();
    OutgoingRequest request(std::move(head), body_follows);
    ScriptedBody body{std::move(pieces)};
    Sent out;
    run_to_end(ioc, [&]() -> asio::awaitable<void> {
        auto heading = request.send_head(up);
        out.head = co_await std::move(heading);
        if (origin_gone) {
            up.close();
        }
        if (body_follows) {
            auto sending = request.send_body(up, body);
            out.upload = co_await std::move(sending);
        }
    });
    out.received = std::string(up_end.str());
    out.taken = body.taken_bytes;
    return out;
}

TEST(OutgoingRequest, SendsTheBodyAsTheClientHandsItOver) {
    using P = ScriptedBody::Piece;
    constexpr std::string_view kHead = "POST / HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        const char* name;
        http::field field;
        std::string_view value;
        std::vector<P> pieces;
        bool origin_gone;
        Upload upload;
        std::string_view after_head;  // what follows the head and its framing field
        std::size_t taken;
    } cases[] = {
        {"no body", http::field::content_length, "0", {}, false, Upload::Whole, "", 0},
        {"length",
         http::field::content_length,
         "5",
         {{"abc", true}, {"de", false}},
         false,
         Upload::Whole,
         "abcde",
         5},
        {"chunked",
         http::field::transfer_encoding,
         "chunked",
         {{"abc", true}, {"de", true}, {"", false}},
         false,
         Upload::Whole,
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         5},
        // A read of nothing is no buffer: the last chunk goes once, not an empty chunk first.
        {"empty chunked",
         http::field::transfer_encoding,
         "chunked",
         {{"", false}},
         false,
         Upload::Whole,
         "0\r\n\r\n",
         0},
        {"client broke",
         http::field::content_length,
         "5",
         {{"abc", true}, {"", false, true}},
         false,
         Upload::ClientBroke,
         "abc",
         3},
        // Bytes the origin would not take are done with all the same: their credit goes back.
        {"origin gone",
         http::field::content_length,
         "5",
         {{"abcde", false}},
         true,
         Upload::UpstreamStopped,
         "",
         5},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string framing =
            std::string(http::to_string(c.field)) + ": " + std::string(c.value) + "\r\n\r\n";
        Sent out = send(c.field, c.value, std::move(c.pieces), c.origin_gone);
        EXPECT_FALSE(out.head);
        EXPECT_EQ(out.upload, c.upload);
        EXPECT_EQ(out.received, std::string(kHead) + framing + std::string(c.after_head));
        EXPECT_EQ(out.taken, c.taken);
    }
}

TEST(AfterExchange, EachPairOfOutcomes) {
    using A = AfterExchange;
    using D = Download;
    using U = Upload;
    struct Case {
        U up;
        D down;
        A after;
    } cases[] = {
        {U::Whole, D::Reusable, A::KeepGoing},
        {U::Whole, D::Closing, A::Close},
        {U::Whole, D::Cut, A::Close},
        {U::Whole, D::Failed, A::AnswerFailure},
        {U::Whole, D::ClientGone, A::Close},
        // A body not taken whole leaves the connection unusable, whatever the answer says.
        {U::UpstreamStopped, D::Reusable, A::Close},
        {U::UpstreamStopped, D::Failed, A::AnswerFailure},
        {U::ClientBroke, D::Reusable, A::Close},
        {U::ClientBroke, D::Failed, A::AnswerFailure},
        {U::ClientBroke, D::Cut, A::Close},
        // A client that hung up is answered nothing, not even the proxy's own failure.
        {U::ClientGone, D::Reusable, A::Close},
        {U::ClientGone, D::Failed, A::Close},
        {U::ClientGone, D::ClientGone, A::Close},
        {U::UpstreamStopped, D::ClientGone, A::Close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.up)) + "/" +
                     std::to_string(static_cast<int>(c.down)));
        EXPECT_EQ(after_exchange(c.up, c.down), c.after);
    }
}

struct Outcome {
    Relayed relayed;
    std::string received;  // what the client was sent
};

// Relays `origin` to an HTTP/1 client through body pieces of `piece` bytes.
Outcome relay(std::string_view origin, bool head_request, unsigned version, bool keep_alive,
              std::size_t piece) {
    asio::io_context ioc;
    beast::test::stream up(ioc), up_end(ioc), down(ioc), down_end(ioc);
    up.connect(up_end);
    down.connect(down_end);
    asio::write(up_end, asio::buffer(origin.data(), origin.size()));
    up_end.close();
    Http1Client<beast::test::stream> client(down, head_request, version, keep_alive, piece);
    Outcome out;
    run_to_end(ioc, [&]() -> asio::awaitable<void> {
        auto relaying = relay_response(up, client, head_request);
        out.relayed = co_await std::move(relaying);
    });
    out.received = std::string(down_end.str());
    return out;
}

TEST(RelayResponse, FramesTheAnswerForTheClient) {
    struct Case {
        const char* name;
        std::string_view origin;
        bool head_request;
        unsigned version;
        std::size_t piece;
        Download outcome;
        std::string_view received;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 11, 2,
         Download::Reusable, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 11, 2,
         Download::Reusable, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        // Each piece read goes on as one chunk of its own.
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
         false, 11, 3, Download::Reusable,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
        // A piece that carries no bytes goes on as no buffer: the last chunk once, not an empty
        // chunk and then the last chunk, which would read as the start of another response.
        {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false,
         11, 4, Download::Reusable,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"to eof", "HTTP/1.1 200 OK\r\n\r\nrest", false, 11, 3, Download::Closing,
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest"},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 11, 4, Download::Reusable,
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
        // 100 was the proxy's to give; other interim answers go to clients that read them.
        {"interims",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\n",
         false, 11, 4, Download::Reusable,
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"},
        {"no interims to 1.0", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         false, 10, 4, Download::Reusable, "HTTP/1.1 204 No Content\r\n\r\n"},
        // What came of a body that then broke off is not passed on: the client sees the cut.
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, 11, 4,
         Download::Cut, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
        // Framing the client could read differently is not passed on at all.
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         false, 11, 4, Download::Failed, ""},
        {"no head", "HTTP/1.1 200", false, 11, 4, Download::Failed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = relay(c.origin, c.head_request, c.version, true, c.piece);
        EXPECT_EQ(out.relayed.outcome, c.outcome);
        EXPECT_EQ(out.received, c.received);
        EXPECT_EQ(static_cast<bool>(out.relayed.failure), c.outcome == Download::Failed);
    }
}

TEST(RelayResponse, FramingFaultsAreTheOrigins) {
    Outcome two = relay("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
                        11, true, 4);
    EXPECT_TRUE(is_framing_error(two.relayed.failure));
    Outcome cut = relay("HTTP/1.1 200", false, 11, true, 4);
    EXPECT_FALSE(is_framing_error(cut.relayed.failure));
}

}  // namespace
}  // namespace sbx::proxy
