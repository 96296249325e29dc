#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "core/matcher/decision.hpp"

namespace sbx::core {
namespace {

// n rules of a realistic mix: half exact names, a quarter wildcards, a quarter networks
// (IPv4 and IPv6), as policies list them.
std::vector<std::string> rules(int n, const char* tag) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string k = std::to_string(i);
        switch (i % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                out.push_back(std::string(tag) + k + ".registry.example.com");
                break;
            case 4:
            case 5:
                out.push_back("*." + std::string(tag) + k + ".cdn.example.net");
                break;
            case 6:
                out.push_back("10." + std::to_string(i % 256) + ".0.0/16");
                break;
            default:
                out.push_back("fd00:" + std::to_string(i % 9999) + "::/32");
        }
    }
    return out;
}

DestinationMatcher build(const std::vector<std::string>& deny,
                         const std::vector<std::string>& allow, DefaultAction def) {
    auto m = DestinationMatcher::build(deny, allow, def);
    if (!m) {
        std::abort();
    }
    return std::move(m).value();
}

const std::vector<IpAddress>& addresses() {
    static const std::vector<IpAddress> a{*parse_ip_literal("192.0.2.44"),
                                          *parse_ip_literal("2001:db8::44")};
    return a;
}

// The last exact rule of a list made by rules(): the host that only the last comparison
// matches.
std::string last_exact_rule(const std::vector<std::string>& list) {
    std::string host;
    for (const auto& r : list) {
        if (r.ends_with(".registry.example.com")) {
            host = r;
        }
    }
    return host;
}

void report_allocations(benchmark::State& state, long before) {
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(heap::allocations() - before) /
                           static_cast<double>(state.iterations()));
}

// Nothing matches: the whole deny list is scanned, then the default applies.
void BM_DecideMiss(benchmark::State& state) {
    DestinationMatcher m =
        build(rules(static_cast<int>(state.range(0)), "d"), {}, DefaultAction::Allow);
    long before = heap::allocations();
    for (auto _ : state) {
        PolicyDecision d = decide(m, "Www.Unlisted-Host.example.org:443", addresses());
        benchmark::DoNotOptimize(d);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_DecideMiss)->Arg(10)->Arg(100)->Arg(1000);

// An allow-list policy: deny list (n/2) and allow list (n/2) both scanned, nothing matches.
void BM_DecideAllowListMiss(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    DestinationMatcher m = build(rules(n / 2, "d"), rules(n / 2, "a"), DefaultAction::Deny);
    long before = heap::allocations();
    for (auto _ : state) {
        PolicyDecision d = decide(m, "www.unlisted-host.example.org", addresses());
        benchmark::DoNotOptimize(d);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_DecideAllowListMiss)->Arg(10)->Arg(100)->Arg(1000);

// The last exact allow rule matches (every exact rule before it is compared); the rule
// text is copied out for the caller.
void BM_DecideAllowHit(benchmark::State& state) {
    std::vector<std::string> allow = rules(static_cast<int>(state.range(0)), "a");
    const std::string host = last_exact_rule(allow);
    DestinationMatcher m = build({}, allow, DefaultAction::Deny);
    long before = heap::allocations();
    for (auto _ : state) {
        PolicyDecision d = decide(m, host, addresses());
        benchmark::DoNotOptimize(d);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_DecideAllowHit)->Arg(10)->Arg(100)->Arg(1000);

// The whole judging step of that allow: the decision and the targets from one search of
// each list (the allow list was searched again for the targets before).
void BM_JudgeAllowHit(benchmark::State& state) {
    std::vector<std::string> allow = rules(static_cast<int>(state.range(0)), "a");
    const std::string host = last_exact_rule(allow);
    DestinationMatcher m = build({}, allow, DefaultAction::Deny);
    long before = heap::allocations();
    for (auto _ : state) {
        Judgement j = judge(m, host, addresses(), "");
        benchmark::DoNotOptimize(j);
    }
    report_allocations(state, before);
}
BENCHMARK(BM_JudgeAllowHit)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace sbx::core
