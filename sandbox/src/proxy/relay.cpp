#include "proxy/relay.hpp"

#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace sbx::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// One direction. Returns no error after end of stream (and the half-close it forwards).
asio::awaitable<error_code> copy_one_way(tcp::socket& from, tcp::socket& to) {
    auto buffer = std::make_unique<char[]>(relay_buffer_size);
    for (;;) {
        auto [read_ec, n] = co_await from.async_read_some(
            asio::buffer(buffer.get(), relay_buffer_size), asio::as_tuple(asio::use_awaitable));
        if (read_ec == asio::error::eof) {
            error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return error_code{};
        }
        if (read_ec) {
            co_return read_ec;
        }
        auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n),
                                                              asio::as_tuple(asio::use_awaitable));
        if (write_ec) {
            co_return write_ec;
        }
    }
}

}  // namespace

asio::awaitable<error_code> relay_bidirectional(tcp::socket& a, tcp::socket& b) {
    // Both directions touch both sockets (one reads, the other writes and shuts down), so
    // they take turns on one strand rather than run on two threads at once.
    auto strand = asio::make_strand(a.get_executor());
    // The first direction that fails cancels the other; end of stream does not.
    auto stop_on_error = [](std::exception_ptr e, error_code ec) {
        return (e || ec) ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    // A named group, not a temporary of the co_await expression, which g++ 12 may destroy
    // twice across the suspension.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(strand, copy_one_way(a, b), asio::deferred),
        asio::co_spawn(strand, copy_one_way(b, a), asio::deferred));
    auto [order, e1, ec1, e2, ec2] = co_await group.async_wait(stop_on_error, asio::use_awaitable);
    // The direction that failed first is the cause; the other one's error is its cancellation.
    for (auto index : order) {
        const auto& e = index == 0 ? e1 : e2;
        const auto& ec = index == 0 ? ec1 : ec2;
        if (e) {
            co_return error_code(asio::error::operation_aborted);
        }
        if (ec) {
            co_return ec;
        }
    }
    co_return error_code{};
}

}  // namespace sbx::net
