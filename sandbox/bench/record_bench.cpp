/*
 * Measures what logging one decision costs, in time and in heap allocations, and separately the
 * cost of hashing a short text. The logging benchmark opens a real log in the temporary directory,
 * appends one record per iteration and removes the file afterwards. Its argument is the number of
 * addresses each record carries.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "log/decision_log.hpp"
#include "platform/process.hpp"

namespace sbx::log {
namespace {

namespace fs = std::filesystem;

// One decision record appended to a real file: digests, serialisation, locked write.
void BM_RecordDecision(benchmark::State& state) {
    fs::path path = fs::temp_directory_path() /
                    ("sbx-bench-" + std::to_string(platform::current_pid()) + ".jsonl");
    // Clears a file left by an earlier run under the same process id.
    fs::remove(path);
    auto log = open_decision_log("sbx-4312-1718040000123", path.string());
    std::vector<core::IpAddress> addrs;
    for (int i = 0; i < state.range(0); ++i) {
        addrs.push_back(*core::parse_ip_literal("2001:db8::" + std::to_string(i + 1)));
    }
    core::PolicyDecision d{true, core::DecisionReason::AllowList, std::string("*.github.com")};
    // Read after the setup, so only the loop's allocations are counted.
    long before = heap::allocations();
    for (auto _ : state) {
        record_decision(*log, "connect", "Api.GitHub.com", 443, addrs, d);
    }
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(heap::allocations() - before) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
    // Released before the removal, since some platforms refuse to delete an open file.
    log.reset();
    fs::remove(path);
}
BENCHMARK(BM_RecordDecision)->Arg(0)->Arg(2)->Arg(8);

void BM_Sha256Hex(benchmark::State& state) {
    std::string text = "connect://Api.GitHub.com:443";
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256_hex(text));
    }
}
BENCHMARK(BM_Sha256Hex);

}  // namespace
}  // namespace sbx::log
