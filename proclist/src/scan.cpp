/*
 * Walks one system snapshot down from a root process and turns what it reaches into records. The
 * walk and the record building share a map of query results that lives for one call. A wrapper
 * turns whatever a scan throws into error text.
 */
#include "scan.hpp"

#include <exception>
#include <unordered_map>

#include "process_tree.hpp"
#include "system.hpp"

namespace orvane::proclist {

std::vector<ProcessRecord> scan_process_tree(std::uint32_t root) {
    std::optional<std::vector<SnapshotEntry>> entries = take_system_snapshot();
    if (!entries) {
        return {};
    }
    const ProcessSnapshot snapshot(*entries);
    // Each process is opened once: the walk needs its start time, its record the rest.
    std::unordered_map<std::uint32_t, std::optional<ProcessUsage>> opened;
    const UsageQuery usage = [&opened, &snapshot](std::uint32_t pid) {
        // A failed query is remembered too, as nullopt, so the record step gets the same answer as
        // the walk.
        auto [it, fresh] = opened.try_emplace(pid);
        if (fresh) {
            it->second = query_process_usage(pid, snapshot.find(pid));
        }
        return it->second;
    };
    const StartTimeQuery started = [&usage](std::uint32_t pid) -> std::optional<std::uint64_t> {
        std::optional<ProcessUsage> u = usage(pid);
        return u ? u->start_time : std::nullopt;
    };
    // The walk keeps a process that cannot be opened, so its children can still be reported though
    // it gets no record.
    std::vector<ProcessRecord> records = build_records(
        snapshot, collect_tree(snapshot, root, kMaxTreeSize, started, clock_set_back()), usage);
    for (ProcessRecord& r : records) {
        if (std::optional<std::string> name = reported_name(r.pid)) {
            r.name = std::move(*name);
        }
    }
    return records;
}

ScanOutcome run_scan(const std::function<std::vector<ProcessRecord>()>& scan) {
    ScanOutcome outcome;
    try {
        outcome.records = scan();
        return outcome;
    } catch (const std::exception& e) {
        if (e.what() != nullptr) {
            outcome.error = e.what();
        }
    } catch (...) {
        // not a standard exception: no text to pass on
    }
    // Covers a null what(), an empty one and a non-standard exception alike.
    if (outcome.error.empty()) {
        outcome.error = kUnknownScanError;
    }
    return outcome;
}

}  // namespace orvane::proclist
