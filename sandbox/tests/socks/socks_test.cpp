/*
 * Runs handle_socks5_client over real loopback sockets and checks the exact bytes the client
 * receives, the error the handler returns and the records in the decision log. start() connects a
 * client to the fixture's listener and spawns the handler on the shared runtime; exchange() builds
 * on it for sessions that end in a failure reply. The relay tests instead keep the session open,
 * together with the destination's accepted socket, and pass bytes between the two. A test that
 * needs its own rules must replace the fixture's matcher before start(), which copies it into the
 * session's context. finish() then collects the handler's result.
 */
#include "proxy/server/socks5_session.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include "core/matcher/matcher.hpp"
#include "proxy/server/upstream.hpp"
#include "upstream/net_test_support.hpp"

namespace sbx::proxy {
namespace {

namespace asio = boost::asio;
using test::bytes_of;
using test::hex;
using test::Runtime;
using tcp = asio::ip::tcp;

// Value for the then_half_close column below: the client ends its sending side after the input, so
// a handler waiting for more bytes meets the end of the stream.
constexpr bool half_close = true;

std::shared_ptr<const core::DestinationMatcher> make_matcher(std::vector<std::string> deny,
                                                             std::vector<std::string> allow,
                                                             core::DefaultAction action) {
    // A non-fatal check, because the fatal ASSERT macros cannot be used in a function that returns
    // a value.
    auto built = core::DestinationMatcher::build(deny, allow, action);
    EXPECT_TRUE(built.ok());
    return std::make_shared<const core::DestinationMatcher>(std::move(built.value()));
}

std::string port_bytes(unsigned short port) {
    // High byte first, as on the wire: 443 becomes 01 BB.
    return bytes_of({port >> 8, port & 0xFF});
}

// "05 01 00" + VER CMD RSV and an address part.
const std::string greeting = bytes_of({5, 1, 0});
// The address part starts at the type byte and runs through the port. Replies that echo the
// destination end in the same bytes, so the tests reuse it for what they expect.
std::string request(int cmd, const std::string& address_part) {
    return bytes_of({5, cmd, 0}) + address_part;
}
std::string ipv4_part(std::initializer_list<int> a, unsigned short port) {
    return bytes_of({1}) + bytes_of(a) + port_bytes(port);
}
std::string domain_part(const std::string& name, unsigned short port) {
    // The length goes into one byte, so a name can have at most 255 bytes. "ab" with port 80 gives
    // 03 02 61 62 00 50.
    return bytes_of({3, static_cast<int>(name.size())}) + name + port_bytes(port);
}
std::string ipv6_loopback_part(unsigned short port) {
    return bytes_of({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(port);
}
const std::string zero_reply = bytes_of({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

// A name that fails inside the resolver (a label longer than 63 bytes) without any query
// leaving the machine.
const std::string unresolvable_name = std::string(70, 'x') + ".invalid";

// Gives each test its own runtime, listener and log file, with a matcher that allows everything
// unless the test replaces it.
class SocksHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and a clock reading keep the path apart from other tests and runs, since
        // the tests count the lines in this file from zero.
        log_path =
            (std::filesystem::temp_directory_path() /
             (std::string("sbx-socks-") + info->name() + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log"))
                .string();
        log = log::open_decision_log("sbx-test", log_path);
    }
    void TearDown() override {
        // The fixture's hold on the log goes first, because some platforms refuse to remove a file
        // that is still open. The error code overload keeps a failed removal from throwing.
        log.reset();
        std::error_code ignored;
        std::filesystem::remove(log_path, ignored);
    }

    struct Session {
        // The client has an io_context apart from the one that runs the handler. It is declared
        // before the socket, which refers to it and so must be destroyed first.
        asio::io_context io;
        tcp::socket client{io};
        std::future<Result<void, SocksError>> result;

        // The handler must end by itself; the bound keeps a hung handler from hanging the run.
        Result<void, SocksError> finish() {
            if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "handler did not end";
                // Gives a handler stuck on this connection a reason to end, since get() below
                // waits for its result.
                client.close();
            }
            // get() empties the future, so finish() can be called once per session.
            return result.get();
        }
    };

    // A client connected to a fresh handler.
    std::unique_ptr<Session> start() {
        auto s = std::make_unique<Session>();
        // The connection completes in the kernel's queue before anyone accepts it, which is why
        // one thread can connect here and accept on the next line.
        s->client.connect(test::loopback_v4(front.port()));
        auto server = front.acceptor.accept();
        // Takes the matcher and log as they are now; replacing the fixture's matcher later does
        // not affect a session already started.
        auto context =
            std::make_shared<const ProxyContext>(ProxyContext{matcher, log, "sbx-test", {}});
        // On a strand, as the listener runs every session.
        s->result = asio::co_spawn(asio::make_strand(rt.io()),
                                   handle_socks5_client(std::move(server), std::move(context)),
                                   asio::use_future);
        return s;
    }

    struct Outcome {
        std::string reply;
        std::string error;  // display text; empty on success
    };

    // Sends the bytes (then half-closes when asked) and reads everything until the handler
    // closes the connection.
    Outcome exchange(const std::string& input, bool then_half_close = false) {
        auto s = start();
        test::write_all(s->client, input);
        if (then_half_close) {
            // Ends the sending side alone; a full close would leave the client unable to read the
            // reply.
            s->client.shutdown(tcp::socket::shutdown_send);
        }
        Outcome out;
        // Reading to the end rather than a fixed length also catches bytes sent after the expected
        // reply.
        out.reply = test::read_to_end(s->client);
        auto r = s->finish();
        if (!r) {
            out.error = r.error().display();
        }
        return out;
    }

    // Reads the whole file again at each call, so the counts are totals for the test so far, not
    // for the last session. The tests call it once the session has finished.
    std::vector<std::string> log_lines() {
        std::ifstream in(log_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Declared before the listener, which uses its io_context, and therefore destroyed after it.
    Runtime rt;
    test::Listener front{rt.io()};
    std::string log_path;
    std::shared_ptr<log::DecisionLog> log;
    std::shared_ptr<const core::DestinationMatcher> matcher =
        make_matcher({}, {}, core::DefaultAction::Allow);
};

// Each input is exactly what the handler reads before it answers, so the reply is never
// overtaken by a reset for unread bytes.
TEST_F(SocksHandlerTest, GreetingAndRequestFailuresGetTheirExactReplies) {
    // The method selection comes first in the same stream as the reply to the request. For the
    // BIND row the client reads 05 00, then 05 07 00 and the echoed 01 7F 00 00 01 00 09.
    const std::string ok = bytes_of({5, 0});
    const std::string ipv6_loopback = bytes_of({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    // The expected reply shows how far the handler got. A bad greeting gets nothing, or 05 FF when
    // no offered method suits. After 05 00, an unreadable request gets the zero reply, and a
    // complete one that fails gets its own address back.
    struct Case {
        const char* name;
        std::string input;
        bool then_half_close;
        std::string reply;
        std::string error;
        // Records this row adds to the log, not the total: 1 where the request reached the policy
        // decision, 0 where it failed earlier.
        std::size_t log_records;
    } cases[] = {
        {"greeting version 4", bytes_of({4, 1}), false, "",
         "SOCKS protocol error: unsupported SOCKS version: 4", 0},
        {"no methods", bytes_of({5, 0}), false, "",
         "SOCKS protocol error: no authentication methods", 0},
        {"only method 02", bytes_of({5, 1, 2}), false, bytes_of({5, 0xFF}),
         "SOCKS protocol error: no acceptable authentication method", 0},
        {"first greeting byte, then close", bytes_of({5}), half_close, "",
         "SOCKS IO error: early eof", 0},
        {"methods cut short", bytes_of({5, 3, 0}), half_close, "", "SOCKS IO error: early eof", 0},
        {"methods 02 and 00, then close", bytes_of({5, 2, 2, 0}), half_close, ok + zero_reply,
         "SOCKS IO error: early eof", 0},
        {"request version 4", greeting + bytes_of({4, 1, 0, 1}), false, ok + zero_reply,
         "SOCKS protocol error: unsupported SOCKS version in request: 4", 0},
        {"address type 2", greeting + request(1, bytes_of({2})), false, ok + zero_reply,
         "SOCKS protocol error: unsupported address type: 2", 0},
        {"name not UTF-8", greeting + request(1, bytes_of({3, 2, 0xFF, 0xFE})), false,
         ok + zero_reply, "SOCKS protocol error: invalid domain encoding", 0},
        {"request cut short in the address", greeting + request(1, bytes_of({1, 127, 0})),
         half_close, ok + zero_reply, "SOCKS IO error: early eof", 0},
        {"request cut short in the port", greeting + request(1, bytes_of({3, 1, 'a', 0})),
         half_close, ok + zero_reply, "SOCKS IO error: early eof", 0},
        {"BIND", greeting + request(2, ipv4_part({127, 0, 0, 1}, 9)), false,
         ok + bytes_of({5, 7, 0}) + ipv4_part({127, 0, 0, 1}, 9),
         "SOCKS protocol error: unsupported command: 2", 0},
        {"UDP ASSOCIATE by name", greeting + request(3, domain_part("ab", 80)), false,
         ok + bytes_of({5, 7, 0}) + domain_part("ab", 80),
         "SOCKS protocol error: unsupported command: 3", 0},
        {"command 0 to IPv6", greeting + request(0, ipv6_loopback_part(443)), false,
         ok + bytes_of({5, 7, 0}) + ipv6_loopback_part(443),
         "SOCKS protocol error: unsupported command: 0", 0},
        // Allowed by default, but nothing to connect to: "host unreachable".
        {"empty name", greeting + request(1, domain_part("", 80)), false,
         ok + bytes_of({5, 4, 0}) + domain_part("", 80),
         "SOCKS IO error: failed to connect to :80: could not resolve to any address", 1},
        {"allowed name without addresses",
         greeting + request(1, domain_part(unresolvable_name, 443)), false,
         ok + bytes_of({5, 4, 0}) + domain_part(unresolvable_name, 443),
         "SOCKS IO error: failed to connect to " + unresolvable_name +
             ":443: could not resolve to any address",
         1},
        // The resolver would stop at the NUL and look up "localhost": the name judged must be
        // the name resolved, so it resolves to nothing.
        {"name with NUL", greeting + request(1, domain_part(std::string("localhost\0x", 11), 80)),
         false, ok + bytes_of({5, 4, 0}) + domain_part(std::string("localhost\0x", 11), 80),
         "SOCKS IO error: failed to connect to " + std::string("localhost\0x", 11) +
             ":80: could not resolve to any address",
         1},
    };
    // Running total, because the rows share one fixture and so one log file.
    std::size_t records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = exchange(c.input, c.then_half_close);
        // Compared as hex so that a mismatch in binary bytes can be read in the failure message.
        EXPECT_EQ(hex(out.reply), hex(c.reply));
        EXPECT_EQ(out.error, c.error);
        records += c.log_records;
        EXPECT_EQ(log_lines().size(), records) << "only CONNECT requests are judged and logged";
    }
}

TEST_F(SocksHandlerTest, RefusedConnectionIsRep05WithTheSystemText) {
    const test::ClosedPort closed(rt.io(), test::loopback_v4());
    const auto port = closed.port();
    const auto address = ipv4_part({127, 0, 0, 1}, port);
    auto out = exchange(greeting + request(1, address));
    // REP 5 carries the requested address back, not the zero address.
    EXPECT_EQ(hex(out.reply), hex(bytes_of({5, 0, 5, 5, 0}) + address));
    // The reason is built from the error code because the system's wording differs between
    // platforms.
    EXPECT_EQ(out.error, "SOCKS IO error: failed to connect to 127.0.0.1:" + std::to_string(port) +
                             ": " + io_error_text(asio::error::connection_refused));
}

TEST_F(SocksHandlerTest, DeniedDestinationsAreEchoedAndLogged) {
    matcher = make_matcher({"localhost", "::1", "10.0.0.0/8"}, {}, core::DefaultAction::Allow);
    struct Case {
        const char* name;
        std::string address;
        std::string error;
        std::string host;  // as decided and logged
    } cases[] = {
        {"name", domain_part("localhost", 443),
         "SOCKS policy denied: localhost:443 denied by policy", "localhost"},
        {"IPv4", ipv4_part({10, 1, 2, 3}, 80), "SOCKS policy denied: 10.1.2.3:80 denied by policy",
         "10.1.2.3"},
        // Decided on the canonical text of the address, which the deny rule's address matches
        // through the address list.
        {"IPv6", ipv6_loopback_part(8080), "SOCKS policy denied: ::1:8080 denied by policy", "::1"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = exchange(greeting + request(1, c.address));
        // 05 00 accepts the method, then 05 02 00 refuses by policy, followed by the destination
        // as the client sent it.
        EXPECT_EQ(hex(out.reply), hex(bytes_of({5, 0, 5, 2, 0}) + c.address));
        EXPECT_EQ(out.error, c.error);
        auto lines = log_lines();
        // Each denial must add exactly one record. The check is fatal because back() below needs a
        // line to exist.
        ASSERT_EQ(lines.size(), ++n);
        EXPECT_NE(lines.back().find("\"protocol\":\"socks5\""), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("\"decision\":\"deny\""), std::string::npos) << lines.back();
        // The record is searched for the SHA-256 of the host text, so the text must match exactly:
        // for the IPv6 row that is "::1", not the sixteen bytes of the request.
        EXPECT_NE(lines.back().find("\"host_hash\":\"" + log::sha256_hex(c.host) + "\""),
                  std::string::npos)
            << lines.back();
        // The name is left out because the addresses it resolves to depend on the machine.
        if (c.host != "localhost") {
            // A literal's address list is the literal itself.
            EXPECT_NE(lines.back().find("\"resolved_ips\":[\"" + log::sha256_hex(c.host) + "\"]"),
                      std::string::npos)
                << lines.back();
        }
    }
}

// A name is judged by its resolved addresses too, and only those addresses are connected.
TEST_F(SocksHandlerTest, NameIsJudgedByItsAddresses) {
    // The name itself is on neither list, so a denial can only come from its addresses. Both
    // loopback families are listed because localhost may resolve to either or both.
    matcher = make_matcher({"127.0.0.0/8", "::1"}, {}, core::DefaultAction::Allow);
    // A live listener on the requested port, so a handler that skipped the address check would
    // connect and answer with success instead of REP 2.
    test::Listener origin(rt.io());
    auto out = exchange(greeting + request(1, domain_part("localhost", origin.port())));
    EXPECT_EQ(hex(out.reply),
              hex(bytes_of({5, 0, 5, 2, 0}) + domain_part("localhost", origin.port())));
    EXPECT_EQ(out.error, "SOCKS policy denied: localhost:" + std::to_string(origin.port()) +
                             " denied by policy");
}

// Adds the destination's side to the fixture: a session that got through the handshake plus the
// socket the destination accepted, so a test can act at both ends of the relay.
class SocksRelayTest : public SocksHandlerTest {
  protected:
    // Connects through the handler to `origin` and checks the success reply, whose address is
    // the local end of the proxy's upstream connection.
    void connect_through(test::Listener& origin, const std::string& address_part, bool v6) {
        session = start();
        test::write_all(session->client, greeting + request(1, address_part));
        // Accepted before the reply is read, because the expected reply is built from this
        // socket's remote endpoint.
        upstream = std::make_unique<tcp::socket>(origin.acceptor.accept());
        const auto proxy_end = upstream->remote_endpoint();
        std::string bound;
        if (v6) {
            auto b = proxy_end.address().to_v6().to_bytes();
            bound = bytes_of({4}) + std::string(b.begin(), b.end());
        } else {
            auto b = proxy_end.address().to_v4().to_bytes();
            bound = bytes_of({1}) + std::string(b.begin(), b.end());
        }
        // 05 00 for the method, 05 00 00 for success, then type, address and port: 5 + 5 + 2 = 12
        // bytes for IPv4, 5 + 17 + 2 = 24 for IPv6. Reading exactly that many leaves relayed bytes
        // for the test.
        const std::string want = bytes_of({5, 0, 5, 0, 0}) + bound + port_bytes(proxy_end.port());
        EXPECT_EQ(hex(test::read_exactly(session->client, want.size())), hex(want));
    }

    std::unique_ptr<Session> session;
    std::unique_ptr<tcp::socket> upstream;
};

TEST_F(SocksRelayTest, HalfCloseTravelsEitherWayWhileTheOtherDirectionFlows) {
    // Both passes use the same fixture; connect_through() replaces the session and the upstream
    // socket of the first.
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client half-closes" : "destination half-closes");
        test::Listener origin(rt.io());
        connect_through(origin, ipv4_part({127, 0, 0, 1}, origin.port()), false);
        // Bound after connect_through(), which creates both sockets anew.
        tcp::socket& closer = client_first ? session->client : *upstream;
        tcp::socket& other = client_first ? *upstream : session->client;
        test::write_all(closer, "last words");
        closer.shutdown(tcp::socket::shutdown_send);
        // Returns only if the relay passes the half-close on; forwarding the bytes alone would
        // leave this read waiting.
        EXPECT_EQ(test::read_to_end(other), "last words");
        test::write_all(other, "still flowing");
        // A fixed length of 13, since this direction is still open and has no end of stream to
        // read up to.
        EXPECT_EQ(test::read_exactly(closer, 13), "still flowing");
        // The second half-close ends the remaining direction, after which the handler must return
        // success.
        other.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(test::read_to_end(closer), "");
        auto r = session->finish();
        EXPECT_TRUE(r.ok()) << r.error().display();
        auto lines = log_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("\"decision\":\"allow\""), std::string::npos) << lines.back();
    }
}

TEST_F(SocksRelayTest, ConnectsByNameToAJudgedAddress) {
    test::Listener origin(rt.io());
    // The origin listens on IPv4, so where localhost also resolves to ::1 the handler still has to
    // reach 127.0.0.1.
    connect_through(origin, domain_part("localhost", origin.port()), false);
    test::write_all(session->client, "ping");
    EXPECT_EQ(test::read_exactly(*upstream, 4), "ping");
    // Both ends are closed before finish(), so that neither direction of the relay is left waiting
    // for its peer.
    session->client.close();
    upstream->close();
    EXPECT_TRUE(session->finish().ok());
}

TEST_F(SocksRelayTest, ConnectsToIpv6Loopback) {
    // A machine without IPv6 loopback could not run the listener below, so the test is skipped
    // there instead of failing.
    if (!test::ipv6_loopback_available(rt.io())) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    test::Listener origin(rt.io(), {asio::ip::address_v6::loopback(), 0});
    connect_through(origin, ipv6_loopback_part(origin.port()), true);
    // Sent from the destination to the client, the opposite way to the test by name.
    test::write_all(*upstream, "pong");
    EXPECT_EQ(test::read_exactly(session->client, 4), "pong");
    upstream->close();
    session->client.close();
    EXPECT_TRUE(session->finish().ok());
}

// Failures while relaying are not the client's error. (Whether the reset reaches the relay as
// an error or, once consumed by the platform, as end of stream, the client sees its side end.)
TEST_F(SocksRelayTest, ResetDuringTheRelayIsNotAnError) {
    test::Listener origin(rt.io());
    connect_through(origin, ipv4_part({127, 0, 0, 1}, origin.port()), false);
    // Lingering with a timeout of zero makes close() reset the connection instead of ending it in
    // order.
    upstream->set_option(asio::socket_base::linger(true, 0));
    upstream->close();
    // No bytes were relayed, so the client must see a plain end with nothing before it.
    EXPECT_EQ(test::read_to_end(session->client), "");
    session->client.close();
    auto r = session->finish();
    // The success reply had already gone out, so the result stays free of errors although the
    // destination broke off.
    EXPECT_TRUE(r.ok()) << r.error().display();
}

}  // namespace
}  // namespace sbx::proxy
