// The HTTP proxy server over real loopback sockets: tunnels, forwarding, refusals.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "http_proxy/proxy_fixture.hpp"

namespace sbx::testing {
namespace {

using boost::beast::http::field;

std::string connect_request(std::uint16_t port, std::string_view host = "127.0.0.1") {
    std::string authority = host.find(':') != std::string_view::npos
                                ? "[" + std::string(host) + "]:" + std::to_string(port)
                                : std::string(host) + ":" + std::to_string(port);
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// Reads what the client sends until it ends sending, then answers "got:" and that text.
void collect_then_answer(tcp::socket& s) {
    std::string got = read_to_end(s);
    error_code ec;
    asio::write(s, asio::buffer("got:" + got), ec);
}

TEST(HttpProxyTunnel, EarlyBytesGoFirstAndTheClientsHalfCloseTravels) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin(collect_then_answer);
    Client c(proxy.port());
    // The first tunnel bytes ride in the same write as the CONNECT request.
    c.send(connect_request(origin.port()) + "EARLY");
    auto res = c.connect_response();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_FALSE(res.has_content_length());
    c.send("LATE");
    c.shutdown_send();
    EXPECT_EQ(c.rest(), "got:EARLYLATE");
    EXPECT_NE(proxy.decisions().find("\"protocol\":\"connect\""), std::string::npos);
    EXPECT_NE(proxy.decisions().find("\"decision\":\"allow\""), std::string::npos);
}

TEST(HttpProxyTunnel, TheTargetsHalfCloseLeavesTheOtherDirectionOpen) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    std::promise<std::string> seen_by_origin;
    Origin origin([&](tcp::socket& s) {
        asio::write(s, asio::buffer(std::string("hello")));
        s.shutdown(tcp::socket::shutdown_send);
        seen_by_origin.set_value(read_to_end(s));
    });
    Client c(proxy.port());
    c.send(connect_request(origin.port()));
    ASSERT_EQ(c.connect_response().result_int(), 200);
    // The target has ended its sending: the client sees the end of the stream ...
    EXPECT_EQ(c.rest(), "hello");
    // ... and can still send to it; its own end of sending reaches the target too.
    c.send("after the target's end");
    c.shutdown_send();
    auto seen = seen_by_origin.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(seen.get(), "after the target's end");
}

TEST(HttpProxyTunnel, IPv6LoopbackTarget) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin(collect_then_answer, /*v6=*/true);
    Client c(proxy.port());
    c.send(connect_request(origin.port(), "::1"));
    ASSERT_EQ(c.connect_response().result_int(), 200);
    c.send("six");
    c.shutdown_send();
    EXPECT_EQ(c.rest(), "got:six");
}

TEST(HttpProxyTunnel, DeniedConnectIsAnsweredAndClosedWithoutTouchingTheTarget) {
    LiveProxy proxy({"127.0.0.0/8"}, {}, core::DefaultAction::Allow);
    Origin origin(collect_then_answer);
    Client c(proxy.port());
    // A second request right behind the first must not be served on this connection.
    c.send(connect_request(origin.port()) + "GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.response();
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res[field::content_type], "text/plain");
    EXPECT_EQ(res.body(),
              "Blocked by sandbox network policy\n"
              "Destination: 127.0.0.1:" +
                  std::to_string(origin.port()) +
                  "\n"
                  "Reason: deny list\n"
                  "Matched rule: 127.0.0.0_8\n");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(origin.accepted(), 0);
    std::string log = proxy.decisions();
    EXPECT_NE(log.find("\"decision\":\"deny\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"reason\":\"deny_list\""), std::string::npos) << log;
}

TEST(HttpProxyTunnel, DeniedIPv6LiteralShowsTheSanitisedHost) {
    LiveProxy proxy({}, {"example.org"}, core::DefaultAction::Deny);
    Client c(proxy.port());
    c.send("CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    auto res = c.response();
    EXPECT_EQ(res.result_int(), 403);
    EXPECT_EQ(res.body(),
              "Blocked by sandbox network policy\n"
              "Destination: __1:8443\n"
              "Reason: not on allow list\n");
}

TEST(HttpProxyTunnel, MalformedAuthoritiesAnswer400) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    const std::pair<const char*, const char*> cases[] = {
        {"CONNECT / HTTP/1.1\r\nHost: x\r\n\r\n", "Missing CONNECT authority"},
        {"CONNECT [::1 HTTP/1.1\r\nHost: x\r\n\r\n", "proxy request error: invalid IPv6 host"},
        {"CONNECT example.com: HTTP/1.1\r\n\r\n",
         "proxy request error: cannot parse integer from empty string"},
        {"CONNECT example.com:70000 HTTP/1.1\r\n\r\n",
         "proxy request error: number too large to fit in target type"},
    };
    for (const auto& [request, body] : cases) {
        SCOPED_TRACE(request);
        Client c(proxy.port());
        c.send(request);
        auto res = c.response();
        EXPECT_EQ(res.result_int(), 400);
        EXPECT_EQ(res.body(), body);
        EXPECT_TRUE(c.closed_by_peer());
    }
    EXPECT_EQ(proxy.decisions(), "");  // nothing reached a decision
}

TEST(HttpProxyTunnel, NothingListeningAnswers502) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    std::uint16_t dead_port;
    {
        // A port that was just free: nothing listens there now.
        asio::io_context ioc;
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        dead_port = a.local_endpoint().port();
    }
    Client c(proxy.port());
    c.send(connect_request(dead_port));
    auto res = c.response();
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body().rfind("Failed to connect to target: ", 0), 0u) << res.body();
    EXPECT_NE(proxy.decisions().find("\"decision\":\"allow\""), std::string::npos);
}

// An origin that answers every request on its connection with the request as it arrived.
void echo_requests(tcp::socket& s) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        error_code ec;
        http::read(s, buffer, req, ec);
        if (ec) {
            return;
        }
        std::ostringstream seen;
        seen << req.method_string() << ' ' << req.target() << " HTTP/" << req.version() / 10 << '.'
             << req.version() % 10 << '\n';
        for (const auto& f : req) {
            seen << f.name_string() << ": " << f.value() << '\n';
        }
        seen << "body " << req.body().size() << '\n';
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(field::content_type, "text/plain");
        res.set("X-Origin", "yes");
        res.body() = seen.str();
        res.prepare_payload();
        res.keep_alive(req.keep_alive());
        http::write(s, res, ec);
        if (ec || !req.keep_alive()) {
            return;
        }
    }
}

TEST(HttpProxyForward, AbsoluteFormGoesUpstreamInOriginFormWithEveryHeaderLine) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin(echo_requests);
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Client c(proxy.port());
    c.send("GET http://" + authority +
           "/a?b=1 HTTP/1.1\r\n"
           "Host: elsewhere.example\r\n"
           "Proxy-Connection: keep-alive\r\n"
           "Proxy-Authorization: Basic eDp5\r\n"
           "Cookie: one=1\r\n"
           "Cookie: two=2\r\n\r\n");
    auto res = c.response();
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Origin"], "yes");
    EXPECT_EQ(res.body(),
              "GET /a?b=1 HTTP/1.1\n"
              "Host: " +
                  authority +
                  "\n"
                  "Cookie: one=1\n"
                  "Cookie: two=2\n"
                  "body 0\n");
    // The connection stays open for the next request; a new upstream connection serves it.
    c.send("POST /p HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 5\r\n\r\nhello");
    auto second = c.response();
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_NE(second.body().find("POST /p HTTP/1.1\n"), std::string::npos);
    EXPECT_NE(second.body().find("body 5\n"), std::string::npos);
    EXPECT_EQ(origin.accepted(), 2);
    EXPECT_NE(proxy.decisions().find("\"protocol\":\"http\""), std::string::npos);
}

TEST(HttpProxyForward, ChunkedBodiesStreamBothWays) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    constexpr std::size_t kPiece = 100000;
    constexpr int kPieces = 40;
    // The origin reads the chunked upload, then answers with a chunked body of its own.
    Origin origin([&](tcp::socket& s) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(s, buffer, parser);
        auto req = parser.release();
        http::response<http::empty_body> res{http::status::ok, 11};
        res.chunked(true);
        res.set("X-Upload-Size", std::to_string(req.body().size()));
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(s, sr);
        std::string piece(kPiece, 'd');
        for (int i = 0; i < kPieces; ++i) {
            asio::write(s, http::make_chunk(asio::buffer(piece)));
        }
        asio::write(s, http::make_chunk_last());
    });
    Client c(proxy.port());
    std::string head = "PUT http://127.0.0.1:" + std::to_string(origin.port()) +
                       "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.send(head);
    std::string piece(kPiece, 'u');
    for (int i = 0; i < kPieces; ++i) {
        asio::write(c.socket(), http::make_chunk(asio::buffer(piece)));
    }
    asio::write(c.socket(), http::make_chunk_last());
    auto res = c.response();
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res["X-Upload-Size"], std::to_string(kPiece * kPieces));
    EXPECT_EQ(res.body().size(), kPiece * kPieces);
    EXPECT_TRUE(res.chunked());
}

TEST(HttpProxyForward, ExpectContinueIsAnsweredBeforeTheBody) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin(echo_requests);
    Client c(proxy.port());
    c.send("POST http://127.0.0.1:" + std::to_string(origin.port()) +
           "/e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.connect_response();
    EXPECT_EQ(interim.result_int(), 100);
    c.send("body");
    auto res = c.response();
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find("body 4\n"), std::string::npos);
}

TEST(HttpProxyForward, RefusalsNeverOpenAnUpstreamConnection) {
    LiveProxy proxy({"127.0.0.1"}, {}, core::DefaultAction::Allow);
    Origin origin(echo_requests);
    std::string port = std::to_string(origin.port());
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
         "Blocked by sandbox network policy\nDestination: 127.0.0.1:" + port +
             "\nReason: deny list\nMatched rule: 127.0.0.1\n"},
        {"GET https://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
         "Blocked by sandbox network policy\nDestination: 127.0.0.1:" + port +
             "\nReason: unsupported protocol\n"},
        {"GET ftp://localhost/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
         "Blocked by sandbox network policy\nDestination: localhost:80\n"
         "Reason: unsupported protocol\n"},
        {"GET /index.html HTTP/1.1\r\n\r\n", 400, "proxy request error: missing host header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(proxy.port());
        client.send(c.request);
        auto res = client.response();
        EXPECT_EQ(res.result_int(), c.status);
        EXPECT_EQ(res[field::content_type], "text/plain");
        EXPECT_EQ(res.body(), c.body);
        // A plain refusal keeps the connection: the next request is served.
        client.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.response().result_int(), 400);
    }
    EXPECT_EQ(origin.accepted(), 0);
    std::string log = proxy.decisions();
    EXPECT_NE(log.find("\"protocol\":\"https\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"protocol\":\"ftp\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"reason\":\"unsupported_protocol\""), std::string::npos) << log;
}

TEST(HttpProxyForward, UpstreamFailuresAnswer400WithTheClientsText) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    // An origin that reads the request and closes without answering.
    Origin silent([](tcp::socket& s) {
        beast::flat_buffer b;
        http::request<http::string_body> req;
        error_code ec;
        http::read(s, b, req, ec);
    });
    Client c(proxy.port());
    c.send("GET http://127.0.0.1:" + std::to_string(silent.port()) +
           "/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.response();
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_EQ(res.body(), "client error (SendRequest): connection closed before message completed");

    // A name that resolves to nothing cannot be connected: nothing else is tried.
    Client d(proxy.port());
    d.send("GET http://no-such-host.invalid/ HTTP/1.1\r\nHost: x\r\n\r\n");
    auto none = d.response();
    EXPECT_EQ(none.result_int(), 400);
    EXPECT_EQ(none.body(), "client error (Connect): could not resolve to any address");
}

TEST(HttpProxyForward, Http10ClientGetsAClosedDelimitedBody) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin([](tcp::socket& s) {
        beast::flat_buffer b;
        http::request<http::string_body> req;
        http::read(s, b, req);
        std::string answer =
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        asio::write(s, asio::buffer(answer));
    });
    Client c(proxy.port());
    c.send("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.0\r\n\r\n");
    std::string all = c.rest();
    EXPECT_NE(all.find("200 OK"), std::string::npos) << all;
    EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 5), "hello");
}

}  // namespace
}  // namespace sbx::testing
