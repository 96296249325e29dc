// The proxy process's service in-process: policy failures as ProxyErrors, and a started
// service whose two listeners both serve on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "log/decision_log.hpp"
#include "proxy/process/proxy_service.hpp"

namespace sbx::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ProxyService::Options options() {
    ProxyService::Options o;
    o.session_id = "sbx-1-2";
    o.threads = 2;
    return o;
}

TEST(ProxyService, PolicyFailuresArePolicyErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"{", "proxy policy error: policy parse error ("},
        {"", "proxy policy error: policy parse error ("},
        {R"({"default":"sometimes"})", "proxy policy error: policy parse error ("},
    };
    for (const auto& [policy, prefix] : cases) {
        SCOPED_TRACE(policy);
        auto service = ProxyService::start(policy, options());
        ASSERT_FALSE(service.ok());
        EXPECT_EQ(service.error().kind, ProxyError::Kind::Policy);
        EXPECT_EQ(service.error().display().rfind(prefix, 0), 0u) << service.error().display();
        // The handshake token of such a failure starts as the parent expects.
        EXPECT_EQ(
            core::sanitize_token(service.error().display()).rfind("proxy_policy_error__policy_", 0),
            0u);
    }
}

std::string exchange(std::uint16_t port, const std::string& bytes, std::size_t answer_size) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(s, asio::buffer(bytes));
    std::string answer(answer_size, '\0');
    asio::read(s, asio::buffer(answer));
    return answer;
}

TEST(ProxyService, BothListenersServeOnLoopback) {
    auto service = ProxyService::start(R"({"default":"deny","allow":["example.org"]})", options());
    ASSERT_TRUE(service.ok()) << service.error().display();
    core::ProxyPorts ports = (*service)->ports();
    EXPECT_NE(ports.http_port, 0);
    EXPECT_NE(ports.socks_port, 0);
    EXPECT_NE(ports.http_port, ports.socks_port);

    // SOCKS5 serves from the start: greeting without authentication.
    std::string greeting("\x05\x01\x00", 3);
    EXPECT_EQ(exchange(ports.socks_port, greeting, 2), std::string("\x05\x00", 2));

    // HTTP serves once asked to; a denied CONNECT gets the block answer.
    (*service)->serve_http();
    std::string request = "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n";
    std::string head = exchange(ports.http_port, request, 12);
    EXPECT_EQ(head, "HTTP/1.1 403");
}

// No other socket may share the proxy's ports: Windows lets a second socket that sets
// SO_REUSEADDR bind a port already in use, and take its connections, unless the holder
// asked for exclusive use. The control: the same bind succeeds once the service is gone.
TEST(ProxyService, NoOtherSocketCanBindTheListenersPorts) {
    auto service = ProxyService::start(R"({"default":"deny"})", options());
    ASSERT_TRUE(service.ok()) << service.error().display();
    const core::ProxyPorts ports = (*service)->ports();
    auto bind_again = [](std::uint16_t port) {
        asio::io_context ioc;
        tcp::acceptor other(ioc);
        const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        boost::system::error_code ec;
        other.open(at.protocol(), ec);
        other.set_option(asio::socket_base::reuse_address(true), ec);
        other.bind(at, ec);
        return ec;
    };
    // Refused as in use (Linux), or as access denied (Windows, for a port held exclusively).
    for (std::uint16_t port : {ports.http_port, ports.socks_port}) {
        SCOPED_TRACE(port);
        const boost::system::error_code ec = bind_again(port);
        EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied)
            << ec.message();
    }
    (*service).reset();
    for (std::uint16_t port : {ports.http_port, ports.socks_port}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(bind_again(port));
    }
}

// The start line goes out as soon as both listeners are bound: on_bound gets the ports that
// the service then reports, at a moment when both listeners already take connections (the
// system queues them until the servers accept), and the service serves them afterwards.
TEST(ProxyService, OnBoundHasBothPortsAndListenersThatTakeConnections) {
    ProxyService::Options o = options();
    std::optional<core::ProxyPorts> told;
    std::vector<bool> connected;
    asio::io_context client;
    std::vector<tcp::socket> early;
    o.on_bound = [&](core::ProxyPorts ports) -> Result<void, ProxyError> {
        told = ports;
        for (std::uint16_t port : {ports.socks_port, ports.http_port}) {
            early.emplace_back(client);
            boost::system::error_code ec;
            early.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
            connected.push_back(!ec);
        }
        return {};
    };
    auto service = ProxyService::start(R"({"default":"deny"})", o);
    ASSERT_TRUE(service.ok()) << service.error().display();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, (*service)->ports());
    EXPECT_EQ(connected, (std::vector<bool>{true, true}));

    // The SOCKS5 connection made before any thread ran is served now.
    asio::write(early[0], asio::buffer(std::string("\x05\x01\x00", 3)));
    std::string answer(2, '\0');
    asio::read(early[0], asio::buffer(answer));
    EXPECT_EQ(answer, std::string("\x05\x00", 2));
}

TEST(ProxyService, AStartLineThatCannotBeWrittenFailsTheStart) {
    ProxyService::Options o = options();
    o.on_bound = [](core::ProxyPorts) -> Result<void, ProxyError> {
        return fail(ProxyError::io("failed to write the handshake line"));
    };
    auto service = ProxyService::start(R"({"default":"deny"})", o);
    ASSERT_FALSE(service.ok());
    EXPECT_EQ(service.error().display(), "proxy io error: failed to write the handshake line");
}

}  // namespace
}  // namespace sbx::proxy
