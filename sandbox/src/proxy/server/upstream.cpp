// Name lookups and connections to the addresses the policy judged.
#include "proxy/server/upstream.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ascii.hpp"
#include "platform/error_text.hpp"
#include "platform/host.hpp"
#include "proxy/server/address.hpp"
#include "proxy/server/blocking.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;

namespace {

// Errors of our own making; each displays as its text alone. Categories are static objects
// never deleted through a base pointer, as the error_category design intends.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class UpstreamCategory : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "sbx.upstream"; }
    std::string message(int) const override { return "could not resolve to any address"; }
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return boost::system::errc::invalid_argument;
    }
};
#pragma GCC diagnostic pop

const UpstreamCategory& upstream_category() {
    static const UpstreamCategory category;
    return category;
}

boost::system::error_code no_address_error() {
    return {1, upstream_category()};
}

// The system resolver's answers for a name, in its order, duplicates included, and the name
// that answered; nothing when the lookup fails.
Resolution lookup_blocking(const std::string& host, std::uint16_t port) {
    Resolution out;
    if (!resolvable_name(host)) {
        return out;
    }
    tcp::resolver resolver(blocking_pool());
    boost::system::error_code ec;
    // No AI_ADDRCONFIG: every address family the resolver knows, as getaddrinfo gives it with
    // only SOCK_STREAM asked for.
    auto results = resolver.resolve(host, std::to_string(port),
                                    static_cast<tcp::resolver::flags>(lookup_flags()), ec);
    if (ec) {
        return out;
    }
    for (const auto& entry : results) {
        out.addresses.push_back(from_asio(entry.endpoint().address()));
    }
    if (!results.empty()) {
        out.answered_name = results.begin()->host_name();
    }
    return out;
}

}  // namespace

bool resolvable_name(std::string_view host) {
    // getaddrinfo would read an empty name as "no name" (the local host) and would stop at an
    // embedded NUL, looking up a different name than the one judged. Brackets belong to an
    // authority, never to a name; some resolvers (Wine's) strip them and answer for the
    // literal inside.
    if (host.empty()) {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return ascii::is_alnum(c) || c == '-' || c == '_' || c == '.';
    });
}

int lookup_flags() {
    int flags = tcp::resolver::numeric_service | tcp::resolver::canonical_name;
    if constexpr (platform::kHostWindows) {
        // AI_DISABLE_IDN_ENCODING (ws2def.h); glibc refuses flags it does not know.
        flags |= 0x00080000;
    }
    return flags;
}

asio::awaitable<Resolution> resolve_addresses(std::string host, std::uint16_t port) {
    if (auto literal = core::parse_ip_literal(host)) {
        co_return Resolution{{*literal}, {}};
    }
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
    // twice across a suspension.
    auto lookup = [host = std::move(host), port] { return lookup_blocking(host, port); };
    Resolution answer = co_await async_run_blocking(std::move(lookup), asio::use_awaitable);
    std::vector<core::IpAddress> unique;
    unique.reserve(answer.addresses.size());
    for (const auto& a : answer.addresses) {
        if (std::find(unique.begin(), unique.end(), a) == unique.end()) {
            unique.push_back(a);
        }
    }
    answer.addresses = std::move(unique);
    co_return answer;
}

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> connect_target(
    std::span<const core::IpAddress> addresses, std::uint16_t port,
    std::span<const tcp::endpoint> own_endpoints) {
    auto executor = co_await asio::this_coro::executor;
    boost::system::error_code last = no_address_error();
    for (const auto& address : addresses) {
        const tcp::endpoint endpoint(to_asio(address), port);
        if (std::find(own_endpoints.begin(), own_endpoints.end(), endpoint) !=
            own_endpoints.end()) {
            last = asio::error::connection_refused;
            continue;
        }
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            co_return std::pair{boost::system::error_code{}, std::move(socket)};
        }
        last = ec;
    }
    co_return std::pair{last, tcp::socket(executor)};
}

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) {
        return platform::error_text(ec.value());
    }
    std::string text = ec.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace sbx::proxy
