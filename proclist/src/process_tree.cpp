#include "process_tree.hpp"

#include <exception>
#include <unordered_set>

namespace orvane::proclist {

namespace {
// The walk's queue starts with room for this many identifiers and grows as needed.
constexpr std::size_t kInitialQueue = 128;
const std::vector<std::uint32_t> kNoChildren;
}  // namespace

ProcessSnapshot::ProcessSnapshot(const std::vector<SnapshotEntry>& entries) {
    processes_.reserve(entries.size());
    for (const SnapshotEntry& e : entries) {
        if (e.pid == 0) {
            continue;
        }
        processes_.try_emplace(e.pid, e);
        children_[e.ppid].push_back(e.pid);
    }
}

const SnapshotEntry* ProcessSnapshot::find(std::uint32_t pid) const {
    auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

const std::vector<std::uint32_t>& ProcessSnapshot::children_of(std::uint32_t ppid) const {
    auto it = children_.find(ppid);
    return it == children_.end() ? kNoChildren : it->second;
}

std::vector<std::uint32_t> collect_tree(const ProcessSnapshot& snapshot, std::uint32_t root,
                                        std::size_t cap, const StartTimeQuery& start_time,
                                        std::uint64_t clock_slack) {
    // The result doubles as the queue: breadth first, every identifier is appended to both
    // at the same moment, so `next` walks the queue through the list itself. `bound` holds,
    // for each, the latest start time known among it and its ancestors.
    std::vector<std::uint32_t> list;
    std::vector<std::optional<std::uint64_t>> bound;
    if (cap == 0) {
        return list;
    }
    list.reserve(kInitialQueue);
    list.push_back(root);
    bound.push_back(start_time ? start_time(root) : std::nullopt);
    std::unordered_set<std::uint32_t> seen{root};
    for (std::size_t next = 0; next < list.size() && list.size() < cap; ++next) {
        const std::optional<std::uint64_t> parent_bound = bound[next];
        for (std::uint32_t child : snapshot.children_of(list[next])) {
            if (child == 0 || seen.contains(child)) {
                continue;
            }
            std::optional<std::uint64_t> child_start =
                start_time ? start_time(child) : std::nullopt;
            if (child_start && parent_bound &&
                *child_start<*parent_bound&& * parent_bound - *child_start> clock_slack) {
                continue;  // older than an ancestor: an orphan
            }
            seen.insert(child);
            list.push_back(child);
            bound.push_back(child_start && (!parent_bound || *child_start > *parent_bound)
                                ? child_start
                                : parent_bound);
            if (list.size() == cap) {
                return list;
            }
        }
    }
    return list;
}

std::vector<ProcessRecord> build_records(const ProcessSnapshot& snapshot,
                                         const std::vector<std::uint32_t>& pids,
                                         const UsageQuery& query) {
    std::vector<ProcessRecord> records;
    records.reserve(pids.size());
    for (std::uint32_t pid : pids) {
        try {
            ProcessRecord r;
            r.pid = pid;
            r.name = "<unknown>";
            if (const SnapshotEntry* e = snapshot.find(pid)) {
                r.ppid = e->ppid;
                if (!e->name.empty()) {
                    r.name = e->name;
                }
            }
            std::optional<ProcessUsage> usage = query(pid);
            if (!usage) {
                continue;
            }
            r.cpu_time_ms = usage->cpu_time_ms;
            r.working_set_mib = usage->working_set_mib;
            records.push_back(std::move(r));
        } catch (const std::exception&) {
            // A process that fails this way is left out like one that cannot be opened.
        }
    }
    return records;
}

std::uint64_t cpu_time_ms_from_100ns(std::uint64_t kernel_100ns, std::uint64_t user_100ns) {
    // Both counts stay far below 2^63 (29 000 years), so their sum cannot wrap.
    return (kernel_100ns + user_100ns) / 10'000;
}

std::uint64_t cpu_time_ms_from_ticks(std::uint64_t ticks, std::uint64_t ticks_per_second) {
    if (ticks_per_second == 0) {
        return 0;
    }
    // Split so that ticks * 1000 cannot wrap.
    return ticks / ticks_per_second * 1000 + ticks % ticks_per_second * 1000 / ticks_per_second;
}

std::uint64_t working_set_mib(std::uint64_t bytes) {
    return bytes >> 20;
}

}  // namespace orvane::proclist
