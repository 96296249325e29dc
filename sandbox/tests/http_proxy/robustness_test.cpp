// Hostile input: random texts through the parsers (bounded, seeded, reproducible), and
// malformed, truncated and abandoned requests against a live server that must keep serving.
#include <gtest/gtest.h>

#include <array>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http_proxy/proxy_fixture.hpp"
#include "platform/features.hpp"
#include "platform/host.hpp"
#include "proxy/server/forward.hpp"
#include "proxy/server/upstream.hpp"
#include "proxy/wire/http_request.hpp"

namespace sbx::testing {
namespace {

// Texts built from the characters that matter to the splitters, plus any byte now and then.
std::string random_text(std::mt19937& rng, std::size_t max_len) {
    static constexpr std::string_view alphabet = "[]:@+-0123456789abc. \t/?#%*";
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(alphabet.size()) + 3);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out;
    std::size_t n = len(rng);
    for (std::size_t i = 0; i < n; ++i) {
        int k = pick(rng);
        out += k < static_cast<int>(alphabet.size()) ? alphabet[static_cast<std::size_t>(k)]
                                                     : static_cast<char>(byte(rng));
    }
    return out;
}

TEST(HttpRequestRandom, SplitHostPortKeepsItsPromises) {
    std::mt19937 rng(20240611);
    for (int i = 0; i < 50000; ++i) {
        std::string text = random_text(rng, 24);
        SCOPED_TRACE(text);
        auto r = proxy::split_host_port(text, 443);
        if (!r) {
            const std::string& m = r.error().message;
            ASSERT_TRUE(m == "invalid IPv6 host" || m == "cannot parse integer from empty string" ||
                        m == "invalid digit found in string" ||
                        m == "number too large to fit in target type")
                << m;
            continue;
        }
        // The host is always a piece of the input, without brackets around it.
        ASSERT_NE(text.find(r->host), std::string::npos);
        // Joining and splitting again gives the same destination for hosts without "@",
        // white space or "]", which the join does not protect.
        if (r->host.find_first_of("@[] \t") == std::string::npos && !r->host.empty() &&
            static_cast<unsigned char>(r->host.back()) < 0x80 &&
            static_cast<unsigned char>(r->host.front()) < 0x80) {
            std::string joined = proxy::join_host_port(r->host, r->port);
            auto again = proxy::split_host_port(joined, 1);
            ASSERT_TRUE(again.ok()) << joined;
            EXPECT_EQ(again->port, r->port) << joined;
        }
    }
}

TEST(HttpRequestRandom, RequestTargetAndForwardRequestNeverFailOpen) {
    std::mt19937 rng(77);
    static const char* prefixes[] = {"http://", "https://", "/", "", "*", "http://[", "ftp://u@"};
    for (int i = 0; i < 20000; ++i) {
        proxy::RequestHead h;
        h.method_string("GET");
        std::string target = std::string(prefixes[i % 7]) + random_text(rng, 30);
        h.target(target);
        if (i % 3 != 0) {
            h.insert(http::field::host, random_text(rng, 20));
        }
        SCOPED_TRACE(target);
        auto t = proxy::request_target(h);
        if (!t) {
            EXPECT_EQ(t.error().kind, proxy::ProxyError::Kind::Request);
            continue;
        }
        EXPECT_FALSE(t->path.empty());
        auto out = proxy::forward_request(h, *t);
        if (out) {
            // What goes upstream is always a valid origin-form request to the judged host.
            EXPECT_EQ((*out)[http::field::host], proxy::join_host_port(t->host, t->port));
            EXPECT_TRUE(out->target() == "*" || out->target().substr(0, 1) == "/") << out->target();
        }
    }
}

TEST(HttpProxyRobustness, MalformedTruncatedAndAbandonedRequestsLeaveItServing) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    Origin origin([](tcp::socket& s) {
        beast::flat_buffer b;
        http::request<http::string_body> req;
        error_code ec;
        http::read(s, b, req, ec);
        if (ec) {
            return;
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = "fine";
        res.prepare_payload();
        http::write(s, res, ec);
    });
    std::string port = std::to_string(origin.port());
    std::string good = "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string inputs[] = {
        "\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
        "POST http://127.0.0.1:" + port + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
        std::string("\0\1\2\3\xff\xfe", 6),
        "CONNECT",                                               // truncated, then abandoned
        "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost:",  // truncated header
        "POST http://127.0.0.1:" + port + "/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort",
        "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",  // tunnel then abrupt close
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        {
            Client c(proxy.port());
            c.send(input);
            // Sometimes wait for the answer, sometimes vanish at once with a reset.
            if (input.size() % 2 == 0) {
                c.shutdown_send();
                c.rest();
            } else {
                c.socket().set_option(asio::socket_base::linger(true, 0));
            }
        }
        Client check(proxy.port());
        check.send(good);
        auto res = check.response();
        EXPECT_EQ(res.result_int(), 200);
        EXPECT_EQ(res.body(), "fine");
    }
}

TEST(HttpProxyRobustness, BadRequestsGetAnAnswer) {
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    const std::pair<std::string, unsigned> cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& [input, status] : cases) {
        SCOPED_TRACE(input.substr(0, 40));
        Client c(proxy.port());
        c.send(input);
        EXPECT_EQ(c.response().result_int(), status);
        EXPECT_TRUE(c.closed_by_peer());
    }
}

// The connection preface decides the protocol however the client's writes split it; a text
// that only starts like it stays HTTP/1. An HTTP/2 server's first frame is its SETTINGS.
TEST(HttpProxyRobustness, PrefaceSplitAcrossWritesStillChoosesHttp2) {
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    struct Case {
        const char* label;
        std::vector<std::string> writes;
        bool http2;
    } cases[] = {
        {"whole", {preface}, true},
        {"one byte, then the rest", {preface.substr(0, 1), preface.substr(1)}, true},
        {"byte by byte", {}, true},
        {"all but the last byte, then it", {preface.substr(0, 23), preface.substr(23)}, true},
        {"near miss in the second write", {preface.substr(0, 16), "\r\nSX\r\n\r\n"}, false},
    };
    for (char ch : preface) {
        cases[2].writes.emplace_back(1, ch);
    }
    LiveProxy proxy({}, {}, core::DefaultAction::Allow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Client client(proxy.port());
        client.socket().set_option(tcp::no_delay(true));
        for (const auto& w : c.writes) {
            client.send(w);
            // Each piece goes out as its own segment, so the proxy sees them in separate reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::array<unsigned char, 9> head{};
        asio::read(client.socket(), asio::buffer(head));
        if (c.http2) {
            // Frame type 4 (SETTINGS), no flags, stream 0.
            EXPECT_EQ(head[3], 4);
            EXPECT_EQ(head[4], 0);
            EXPECT_EQ((head[5] | head[6] | head[7] | head[8]), 0);
        } else {
            EXPECT_EQ(std::string(head.begin(), head.end()), "HTTP/1.1 ");
        }
    }
}

}  // namespace
}  // namespace sbx::testing

namespace sbx::proxy {
namespace {

// Where the client stays watched for a hang-up while the answer streams: everywhere but
// completion-based I/O under Wine.
TEST(WatchThroughAnswer, OnlyWineGivesItUp) {
    struct Case {
        bool readiness_wait;
        bool under_wine;
        bool watched;
    } cases[] = {
        {true, false, true},   // Linux
        {true, true, true},    // (a readiness-based build has nothing to work around)
        {false, false, true},  // Windows
        {false, true, false},  // Windows build under Wine
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readiness_wait) + std::to_string(c.under_wine));
        EXPECT_EQ(watch_through_answer(c.readiness_wait, c.under_wine), c.watched);
    }
}

// The tests of the Windows build run only under Wine, and those of the native one never.
TEST(WatchThroughAnswer, WineIsRecognised) {
    EXPECT_EQ(platform::running_under_wine(), platform::kHostWindows);
}

}  // namespace
}  // namespace sbx::proxy
