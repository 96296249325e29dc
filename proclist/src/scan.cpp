#include "scan.hpp"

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

}  // namespace orvane::proclist
