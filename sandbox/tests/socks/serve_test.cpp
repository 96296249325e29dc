#include "proxy/server/socks5_session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "proxy/server/listener.hpp"
#include "proxy/server/upstream.hpp"
#include "upstream/net_test_support.hpp"

#include "platform/host.hpp"
#include "platform/testing/probe.hpp"

namespace sbx::proxy {
namespace {

namespace asio = boost::asio;
using test::bytes_of;
using test::Runtime;
using tcp = asio::ip::tcp;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// serve_socks5 on a loopback listener, stopped by cancelling its accept.
class Server {
  public:
    Server(Runtime& rt, std::shared_ptr<const core::DestinationMatcher> matcher)
        : rt_(rt), listener_(rt.io(), test::loopback_v4()) {
        port_ = listener_.local_endpoint().port();
        asio::co_spawn(
            rt.io(),
            serve_socks5(std::move(listener_), std::make_shared<const ProxyContext>(ProxyContext{
                                                   std::move(matcher),
                                                   log::open_decision_log("sbx-test", std::nullopt),
                                                   "sbx-test",
                                                   {}})),
            asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e) {
                failed_ = static_cast<bool>(e);
                ended_.set_value();
            }));
    }
    unsigned short port() const { return port_; }

    // Ends the accept loop and waits for it.
    void stop() {
        asio::post(rt_.io(), [this] { stop_.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(failed_);
    }

  private:
    Runtime& rt_;
    tcp::acceptor listener_;
    unsigned short port_ = 0;
    asio::cancellation_signal stop_;
    std::promise<void> ended_;
    bool failed_ = false;

  public:
    std::future<void> ended = ended_.get_future();
};

std::shared_ptr<const core::DestinationMatcher> deny_localhost() {
    auto built = core::DestinationMatcher::build({"localhost"}, {}, core::DefaultAction::Allow);
    EXPECT_TRUE(built.ok());
    return std::make_shared<const core::DestinationMatcher>(std::move(built.value()));
}

// Each failing connection gives exactly one line, a successful one none, and connections are
// served side by side.
TEST(ServeSocks5, OneErrorLinePerFailingConnection) {
    testing::internal::CaptureStderr();
    std::string captured;
    {
        Runtime rt;
        Server server(rt, deny_localhost());
        asio::io_context io;
        const auto proxy = test::loopback_v4(server.port());

        // A client that stays in its greeting while the others are served.
        tcp::socket idle(io);
        idle.connect(proxy);
        test::write_all(idle, bytes_of({5}));

        test::Listener origin(rt.io());
        tcp::socket good(io);
        good.connect(proxy);
        test::write_all(good, bytes_of({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, origin.port() >> 8,
                                        origin.port() & 0xFF}));
        tcp::socket upstream = origin.acceptor.accept();
        EXPECT_EQ(test::read_exactly(good, 12).substr(0, 4), bytes_of({5, 0, 5, 0}));

        tcp::socket no_method(io);
        no_method.connect(proxy);
        test::write_all(no_method, bytes_of({5, 1, 2}));
        EXPECT_EQ(test::read_to_end(no_method), bytes_of({5, 0xFF}));

        tcp::socket denied(io);
        denied.connect(proxy);
        test::write_all(denied,
                        bytes_of({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + bytes_of({0, 80}));
        EXPECT_EQ(test::read_to_end(denied),
                  bytes_of({5, 0, 5, 2, 0, 3, 9}) + "localhost" + bytes_of({0, 80}));

        idle.close();
        good.close();
        upstream.close();
        server.stop();
        rt.stop();  // every connection task has ended
        captured = testing::internal::GetCapturedStderr();
    }
    auto lines = lines_of(captured);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "sandbox: SOCKS5 client error: SOCKS IO error: early eof",
                         "sandbox: SOCKS5 client error: SOCKS policy denied: localhost:80 denied "
                         "by policy",
                         "sandbox: SOCKS5 client error: SOCKS protocol error: no acceptable "
                         "authentication method",
                     }));
}

// A stop that comes while the loop is not waiting in an accept (here a connection is already
// accepted and not yet handed over) ends the loop as a stop does, not with an exception.
TEST(ServeSocks5, AStopBetweenAcceptsEndsTheLoopAsAStop) {
    asio::io_context io;
    tcp::acceptor listener(io, test::loopback_v4());
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    asio::cancellation_signal stop;
    std::exception_ptr thrown;
    std::optional<boost::system::error_code> ended;
    asio::co_spawn(io,
                   serve_listener(std::move(listener), "SOCKS5",
                                  [](tcp::socket) -> asio::awaitable<void> { co_return; }),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr e, boost::system::error_code ec) {
                           thrown = e;
                           ended = ec;
                       }));
    asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(10));
    EXPECT_FALSE(thrown);
    EXPECT_EQ(ended, std::optional<boost::system::error_code>(asio::error::operation_aborted));
}

TEST(ServeSocks5, PausesOnlyWhenOutOfResources) {
    namespace errc = boost::system::errc;
    struct Case {
        boost::system::error_code ec;
        bool pause;
    } cases[] = {
        {asio::error::no_descriptors, true},
        {errc::make_error_code(errc::too_many_files_open_in_system), true},
        {asio::error::no_buffer_space, true},
        {asio::error::no_memory, true},
        {asio::error::connection_aborted, false},
        {asio::error::connection_reset, false},
        {asio::error::network_down, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        EXPECT_EQ(accept_error_needs_pause(c.ec), c.pause);
    }
}

// Out of descriptors, the pending connection makes every accept fail at once; the loop must
// wait between attempts instead of spinning, and serve the client once descriptors are back.
TEST(ServeSocks5, AcceptLoopWaitsWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe; with no descriptor left that probe fails
    // and they report valid objects as having an invalid vptr.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    if (platform::kHostWindows) {
        GTEST_SKIP() << "Windows has no per-process descriptor limit to run out of";
    }
    Runtime rt;
    auto matcher = deny_localhost();
    Server server(rt, matcher);
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());  // its descriptor exists before they run out

    testing::internal::CaptureStderr();
    std::unique_ptr<platform::Hold> taken = platform::take_all_descriptors();
    ASSERT_TRUE(taken);
    client.connect(test::loopback_v4(server.port()));  // queued by the kernel
    // The window in which the loop keeps failing; it bounds the count below, it does not
    // order anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(550));
    taken.reset();
    // Descriptors are back: the queued client is accepted and served.
    test::write_all(client, bytes_of({5, 1, 2}));
    EXPECT_EQ(test::read_to_end(client), bytes_of({5, 0xFF}));
    server.stop();
    rt.stop();
    auto lines = lines_of(testing::internal::GetCapturedStderr());
    const std::string accept_line =
        "sandbox: SOCKS5 accept error: " + io_error_text(asio::error::no_descriptors);
    const auto accept_errors = std::count(lines.begin(), lines.end(), accept_line);
    EXPECT_GE(accept_errors, 1);
    RecordProperty("accept_errors", static_cast<int>(accept_errors));
    EXPECT_LE(accept_errors, 10) << "about one attempt per 100 ms, not a spin";
}

}  // namespace
}  // namespace sbx::proxy
