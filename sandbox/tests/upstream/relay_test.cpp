#include "proxy/server/tunnel_relay.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/host.hpp"
#include "upstream/net_test_support.hpp"

namespace sbx::proxy {
namespace {

namespace asio = boost::asio;
using test::Runtime;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// client <-> [a  relay  b] <-> origin, all on loopback.
class RelayPair {
  public:
    explicit RelayPair(Runtime& rt) : a(rt.io()), b(rt.io()) {
        test::Listener front(rt.io());
        client.connect(test::loopback_v4(front.port()));
        a = front.acceptor.accept();
        test::Listener back(rt.io());
        b.connect(test::loopback_v4(back.port()));
        origin = back.acceptor.accept();
        // On a strand, as every session runs.
        relay = asio::co_spawn(
            asio::make_strand(rt.io()),
            [this]() -> asio::awaitable<error_code> { co_return co_await relay_tunnel(a, b); },
            asio::use_future);
    }
    ~RelayPair() {
        if (relay.valid()) {
            client.close();
            origin.close();
            relay.wait();
        }
    }

    // The relay must end by itself; a bounded wait keeps a broken relay from hanging the run.
    error_code result() {
        if (relay.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "relay did not end";
            client.close();
            origin.close();
        }
        return relay.get();
    }

    asio::io_context client_io;
    tcp::socket client{client_io};
    tcp::socket origin{client_io};
    tcp::socket a;
    tcp::socket b;
    std::future<error_code> relay;
};

class RelayTest : public ::testing::Test {
  protected:
    Runtime rt;
};

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return s;
}

TEST_F(RelayTest, CopiesBulkDataBothWaysAtOnce) {
    RelayPair p(rt);
    auto& client = p.client;
    auto& origin = p.origin;
    const std::string up = pattern(3 << 20, 1);
    const std::string down = pattern(3 << 20, 7);
    // Both sides write while the other direction is busy: neither may wait for the other.
    std::thread client_writer([&] {
        test::write_all(client, up);
        client.shutdown(tcp::socket::shutdown_send);
    });
    std::thread origin_writer([&] {
        test::write_all(origin, down);
        origin.shutdown(tcp::socket::shutdown_send);
    });
    std::string at_origin = test::read_to_end(origin, up.size() + 1);
    std::string at_client = test::read_to_end(client, down.size() + 1);
    client_writer.join();
    origin_writer.join();
    EXPECT_TRUE(at_origin == up) << at_origin.size();
    EXPECT_TRUE(at_client == down) << at_client.size();
    EXPECT_FALSE(p.result());
}

// Short writes, each its own burst at first, into a destination that fills: a burst the
// destination takes only in part waits for room, and the bursts after it, short or long, keep
// their order. The origin reads nothing at first, and its buffers and the relay's are made
// small, so that the destination is full long before the writer is done.
TEST_F(RelayTest, ShortBurstsIntoAFullDestinationKeepTheirOrder) {
    RelayPair p(rt);
    p.origin.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    std::promise<void> set;
    asio::post(p.b.get_executor(), [&p, &set] {
        p.b.set_option(asio::socket_base::send_buffer_size(4096));
        set.set_value();
    });
    set.get_future().wait();
    const std::string up = pattern(400 * 1000, 3);
    std::thread client_writer([&] {
        for (std::size_t at = 0; at < up.size(); at += 1000) {
            test::write_all(p.client, std::string_view(up).substr(at, 1000));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        p.client.shutdown(tcp::socket::shutdown_send);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::string at_origin = test::read_to_end(p.origin, up.size() + 1);
    client_writer.join();
    EXPECT_TRUE(at_origin == up) << at_origin.size();
    p.origin.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(test::read_to_end(p.client), "");
    EXPECT_FALSE(p.result());
}

// A half-close travels through and the other direction keeps flowing, from either side.
TEST_F(RelayTest, HalfCloseFromEitherSideKeepsTheOtherDirection) {
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "client closes first" : "origin closes first");
        RelayPair p(rt);
        tcp::socket& closer = client_first ? p.client : p.origin;
        tcp::socket& other = client_first ? p.origin : p.client;
        test::write_all(closer, "request");
        closer.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(test::read_to_end(other), "request");
        // The closer still reads what the other side sends after the half-close.
        test::write_all(other, "late answer");
        EXPECT_EQ(test::read_exactly(closer, 11), "late answer");
        other.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(test::read_to_end(closer), "");
        EXPECT_FALSE(p.result());
    }
}

// A reset stops the relay at once, also the direction that was idle, and is reported. Wine at
// times hands a reset to the reader as end of stream; then the half-close travels on instead,
// and the relay ends once the origin closes too. Like the real callers, the test closes the
// relay's sockets when it returns, so the origin learns of the end on either path.
TEST_F(RelayTest, ResetEndsBothDirectionsWithTheError) {
    RelayPair p(rt);
    test::write_all(p.client, "x");
    EXPECT_EQ(test::read_exactly(p.origin, 1), "x");
    std::thread caller([&p] {
        p.relay.wait();
        // Waits for the close too: the pair is destroyed on this test's thread after join.
        std::promise<void> closed;
        asio::post(p.b.get_executor(), [&p, &closed] {
            error_code ignored;
            p.b.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
    });
    p.client.set_option(asio::socket_base::linger(true, 0));
    p.client.close();
    EXPECT_EQ(test::read_to_end(p.origin), "");
    p.origin.shutdown(tcp::socket::shutdown_send);
    caller.join();
    const error_code ec = p.result();
    if (!platform::kHostWindows) {
        EXPECT_TRUE(ec);  // Wine may report the reset as end of stream (see above)
    }
    if (ec) {
        EXPECT_NE(ec, asio::error::operation_aborted) << "the cause, not the cancellation";
    }
}

}  // namespace
}  // namespace sbx::proxy
