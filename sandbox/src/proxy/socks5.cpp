#include "proxy/socks5.hpp"

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/console.hpp"
#include "proxy/socks5_session.hpp"
#include "proxy/upstream.hpp"

namespace sbx::net {

namespace asio = boost::asio;

namespace {

// Out of descriptors or buffers, the pending connection stays queued and the next accept
// fails at once: without a pause the loop would spin and flood standard error.
constexpr std::chrono::milliseconds accept_pause{100};

void report_client_error(const std::string& display) {
    // One write per line, so that lines of concurrent connections never interleave. The text
    // may hold the host a client asked for: escaped, it stays one line.
    platform::write_stderr("sandbox: SOCKS5 client error: " + one_line(display) + "\n");
}

}  // namespace

asio::awaitable<void> serve_socks5(asio::ip::tcp::acceptor listener,
                                   std::shared_ptr<const DestinationMatcher> matcher,
                                   std::shared_ptr<DecisionLog> log,
                                   std::vector<asio::ip::tcp::endpoint> own_endpoints) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, client] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !listener.is_open()) {
            // Only a cancelled or closed listener gets here: the service is being stopped.
            co_return;
        }
        if (ec) {
            platform::write_stderr("sandbox: SOCKS5 accept error: " + io_error_text(ec) + "\n");
            if (accept_error_needs_pause(ec)) {
                asio::steady_timer pause(executor, accept_pause);
                auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (wait_ec == asio::error::operation_aborted) {
                    co_return;
                }
            }
            continue;
        }
        auto client_executor = client.get_executor();
        asio::co_spawn(
            client_executor,
            [client = std::move(client), matcher, log,
             own_endpoints]() mutable -> asio::awaitable<void> {
                // Named arguments only: see the note on co_await temporaries in the handler.
                auto session = handle_socks5_client(std::move(client), matcher, log, own_endpoints);
                auto result = co_await std::move(session);
                if (!result) {
                    report_client_error(result.error().display());
                }
            },
            [](std::exception_ptr e) {
                // Nothing on the data path throws; an exception here is resource exhaustion,
                // which ends this connection and not the server.
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        report_client_error(std::string("SOCKS IO error: ") + ex.what());
                    } catch (...) {
                        report_client_error("SOCKS IO error: unknown failure");
                    }
                }
            });
    }
}

}  // namespace sbx::net
