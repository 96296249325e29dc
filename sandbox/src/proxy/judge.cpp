// The one judging step of every front: resolve, decide, record, connect.
#include "proxy/judge.hpp"

#include "proxy/upstream.hpp"

namespace sbx::net {

namespace asio = boost::asio;

asio::awaitable<JudgedDestination> judge_destination(const ProxyContext& ctx,
                                                     std::string_view protocol, std::string host,
                                                     std::uint16_t port) {
    const DestinationMatcher& matcher = *ctx.matcher;
    JudgedDestination out;
    out.port = port;
    if (matcher.skip_lookups_that_cannot_matter && !parse_ip_literal(host)) {
        if (auto denied = denial_without_addresses(matcher, host)) {
            out.decision = std::move(*denied);
            record_decision(*ctx.log, protocol, host, port, out.addresses, out.decision);
            co_return out;
        }
    }
    auto resolving = resolve_addresses(host, port);
    const Resolution resolved = co_await std::move(resolving);
    out.addresses = judged_addresses(resolved.addresses);
    out.decision = decide(matcher, host, out.addresses);
    if (out.decision.allowed) {
        if (auto denied = denial_of_answered_name(matcher, host, resolved.answered_name)) {
            out.decision = std::move(*denied);
        }
    }
    record_decision(*ctx.log, protocol, host, port, out.addresses, out.decision);
    out.targets = connectable_addresses(matcher, host, resolved.addresses, out.decision);
    co_return out;
}

asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> connect_judged(
    const ProxyContext& ctx, const JudgedDestination& judged) {
    auto connecting = connect_target(judged.targets, judged.port, ctx.own_endpoints);
    co_return co_await std::move(connecting);
}

}  // namespace sbx::net
