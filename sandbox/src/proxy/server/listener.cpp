// The accept loop both fronts run, pausing on accept failures that would repeat.
#include "proxy/server/listener.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/server/context.hpp"
#include "proxy/server/upstream.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Out of descriptors or buffers, the pending connection stays queued and the next accept
// fails at once: without a pause the loop would spin and flood standard error.
constexpr std::chrono::milliseconds kAcceptPause{100};

}  // namespace

bool accept_error_needs_pause(const error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == errc::too_many_files_open ||
           ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
           ec == errc::not_enough_memory;
}

asio::awaitable<error_code> serve_listener(tcp::acceptor listener, std::string front,
                                           SessionFn session, ConnectionHome home) {
    // A stop shows as an error code, never as an exception: one that comes while no accept is
    // waiting (a connection being handed over, a pause ending) is seen at the top of the loop,
    // where the next accept would not see it.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            co_return asio::error::operation_aborted;
        }
        // Accepted straight onto its home: the socket never moves between contexts. (Chosen
        // in a statement of its own: inside the co_await, GCC 12 called an empty function.)
        const asio::any_io_executor home_ex = home ? home() : listener.get_executor();
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(home_ex),
                                                           asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            auto ex = socket.get_executor();
            // Sessions catch what they can report; anything else (resource exhaustion) ends
            // that connection and not the server.
            asio::co_spawn(ex, session(std::move(socket)), [](const std::exception_ptr&) {});
            continue;
        }
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            !listener.is_open()) {
            // A cancelled or closed listener: the service is being stopped.
            co_return ec;
        }
        write_diagnostic("sandbox: " + front + " accept error: " + io_error_text(ec));
        if (accept_error_needs_pause(ec)) {
            pause.expires_after(kAcceptPause);
            auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (wait_ec == asio::error::operation_aborted) {
                co_return wait_ec;
            }
        }
    }
}

}  // namespace sbx::proxy
