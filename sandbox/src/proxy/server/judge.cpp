// The one judging step of every front: resolve, decide, record, connect.
#include "proxy/server/judge.hpp"

#include "proxy/server/upstream.hpp"

namespace sbx::proxy {

namespace asio = boost::asio;

// The coroutine's frame owns `host`, which stays valid across the lookup; `ctx` and the text
// behind `protocol` are only referred to, so the caller keeps both alive until this finishes.
asio::awaitable<JudgedDestination> judge_destination(const ProxyContext& ctx,
                                                     std::string_view protocol, std::string host,
                                                     std::uint16_t port) {
    const core::DestinationMatcher& matcher = *ctx.matcher;
    std::optional<core::Judgement> judgement = core::judge_without_lookup(matcher, host);
    // Empty means the addresses could change the outcome; otherwise no lookup is made.
    if (!judgement) {
        auto resolving = resolve_addresses(host, port);
        const Resolution resolved = co_await std::move(resolving);
        judgement = core::judge(matcher, host, resolved.addresses, resolved.answered_name);
    }
    JudgedDestination out{port, std::move(judgement->addresses), std::move(judgement->decision),
                          std::move(judgement->targets)};
    // Reads `out`, since `judgement` has been moved from; recording before returning puts denials
    // on record too, ahead of any connection.
    log::record_decision(*ctx.log, protocol, host, port, out.addresses, out.decision);
    co_return out;
}

// Doesn't look at `decision.allowed`: callers turn a denied destination away first, as
// handle_socks5_client does.
asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> connect_judged(
    const ProxyContext& ctx, const JudgedDestination& judged) {
    auto connecting = connect_target(judged.targets, judged.port, ctx.own_endpoints);
    co_return co_await std::move(connecting);
}

}  // namespace sbx::proxy
