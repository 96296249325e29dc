// Inside a command's network namespace: loopback ports carried to the proxy's Unix sockets.
#include "proxy/process/socket_forwarder.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/console.hpp"
#include "platform/network_namespace.hpp"
#include "proxy/server/tunnel_relay.hpp"
#include "proxy/server/upstream.hpp"

namespace sbx::proxy {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> carry(tcp::socket client, std::string path) {
    auto fd = platform::connect_unix_socket(path);
    if (!fd) {
        // The proxy is gone (the run is ending): the client sees its connection closed.
        co_return;
    }
    // The relay copies bytes and shuts down sending sides, which a stream socket of any
    // family does alike; the descriptor is a Unix one under a TCP socket object.
    tcp::socket upstream(client.get_executor());
    error_code ec;
    upstream.assign(tcp::v4(), *fd, ec);
    if (ec) {
        platform::close_socket(*fd);
        co_return;
    }
    // One thread runs the forwarder, so the relay's directions never run at once.
    auto relaying = relay_tunnel(client, upstream);
    co_await std::move(relaying);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string path) {
    for (;;) {
        auto [ec, client] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !listener.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors, most likely: a moment's pause instead of a busy loop.
            asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto ex = client.get_executor();
        asio::co_spawn(ex, carry(std::move(client), path), asio::detached);
    }
}

class Forwarder final : public SocketForwarder {
  public:
    Result<void> bind(const std::vector<ForwardRoute>& routes) {
        for (const ForwardRoute& route : routes) {
            tcp::acceptor listener(ioc_);
            error_code ec;
            tcp::endpoint endpoint(asio::ip::address_v4::loopback(), route.port);
            listener.open(endpoint.protocol(), ec);
            if (!ec) {
                listener.bind(endpoint, ec);
            }
            if (!ec) {
                listener.listen(asio::socket_base::max_listen_connections, ec);
            }
            tcp::endpoint bound;
            if (!ec) {
                bound = listener.local_endpoint(ec);
            }
            if (ec) {
                return fail("127.0.0.1:" + std::to_string(route.port) + ": " + io_error_text(ec));
            }
            ports_.push_back(bound.port());
            asio::co_spawn(ioc_, accept_loop(std::move(listener), route.socket), asio::detached);
        }
        thread_ = std::thread([this] { ioc_.run(); });
        return {};
    }

    ~Forwarder() override {
        ioc_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::vector<std::uint16_t> ports() const override { return ports_; }

    void wait() override {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    // One thread: the forwarder only copies bytes, and the command's work is elsewhere.
    asio::io_context ioc_{1};
    std::vector<std::uint16_t> ports_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SocketForwarder>> SocketForwarder::start(
    const std::vector<ForwardRoute>& routes) {
    auto forwarder = std::make_unique<Forwarder>();
    if (auto bound = forwarder->bind(routes); !bound) {
        return fail(std::move(bound).error());
    }
    return std::unique_ptr<SocketForwarder>(std::move(forwarder));
}

int run_socket_forwarder(const std::vector<ForwardRoute>& routes) {
    auto forwarder = SocketForwarder::start(routes);
    if (!forwarder) {
        platform::write_stderr("Error: Socket forwarder failed: " + forwarder.error() + "\n");
        return 1;
    }
    (*forwarder)->wait();
    return 0;
}

}  // namespace sbx::proxy
