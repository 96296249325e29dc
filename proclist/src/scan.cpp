#include "scan.hpp"

#include <exception>

#include "process_tree.hpp"
#include "system.hpp"

namespace orvane::proclist {

std::vector<ProcessRecord> scan_process_tree(std::uint32_t root) {
    std::optional<std::vector<SnapshotEntry>> entries = take_system_snapshot();
    if (!entries) {
        return {};
    }
    const ProcessSnapshot snapshot(*entries);
    return build_records(snapshot, collect_tree(snapshot, root), query_process_usage);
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
    if (outcome.error.empty()) {
        outcome.error = kUnknownScanError;
    }
    return outcome;
}

}  // namespace orvane::proclist
