// The scanner's pure half: indexes over one system snapshot, the breadth-first walk from a
// root process, and the records built from it. The system snapshot and the per-process
// queries come in from outside (system.hpp), so the whole walk is testable over a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process_record.hpp"

namespace orvane::proclist {

// A scan reports at most this many processes, the root included.
inline constexpr std::size_t kMaxTreeSize = 4096;

// What a query of one live process gives; a counter that cannot be read stays 0.
struct ProcessUsage {
    std::uint64_t cpu_time_ms = 0;
    std::uint64_t working_set_mib = 0;
    std::optional<std::uint64_t> start_time;  // as StartTimeQuery gives it
};

// One process as the system snapshot lists it.
struct SnapshotEntry {
    SnapshotEntry() = default;
    SnapshotEntry(std::uint32_t id, std::uint32_t parent, std::string given_name,
                  std::optional<ProcessUsage> read_usage = std::nullopt)
        : pid(id), ppid(parent), name(std::move(given_name)), usage(read_usage) {}

    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string name;  // UTF-8; empty when the system gave none
    // Where the snapshot's own read of the process gives its usage too (Linux), that usage.
    std::optional<ProcessUsage> usage;
};

// The process index and the children index of one snapshot.
class ProcessSnapshot {
  public:
    // Entries of pid 0 are dropped; of two entries with one pid the first describes it, but
    // both are listed as children of their parents (the walk visits a pid only once).
    explicit ProcessSnapshot(const std::vector<SnapshotEntry>& entries);

    const SnapshotEntry* find(std::uint32_t pid) const;
    // The children of `ppid` in the order the snapshot listed them.
    const std::vector<std::uint32_t>& children_of(std::uint32_t ppid) const;

  private:
    std::unordered_map<std::uint32_t, SnapshotEntry> processes_;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
};

// When a process started, on the system's own clock (Windows: its creation time in 100 ns
// units; Linux: clock ticks since boot); nullopt when it cannot be read.
using StartTimeQuery = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;

// The root and its descendants, breadth first, each once, at most `cap` of them. The walk
// follows the children index downward only, so a cycle in the parent relation ends and a
// process whose parent is not in the tree (an orphan) is not reached.
//
// A parent identifier is only a number: Windows never re-parents an orphan, and both systems
// reuse the identifiers of ended processes, so an orphan's recorded parent may by now be
// another process, one in our tree. A process that started before the process now holding
// its parent's identifier cannot be that process's child: with `start_time` given, it is
// taken for the orphan it is and left out, with everything below it.
//
// A process that cannot be opened has no known start time; its children are then held to
// the nearest ancestor whose time is known, since a child cannot be older than any of its
// ancestors. Only when no ancestor's time is known, or the child's own is not, is the link
// believed. Windows' creation times follow the wall clock: where it has been set back, a
// real child can look older than its parent by as much, and `clock_slack` (in the same
// units) is how much older a child may look before it counts as an orphan.
std::vector<std::uint32_t> collect_tree(const ProcessSnapshot& snapshot, std::uint32_t root,
                                        std::size_t cap = kMaxTreeSize,
                                        const StartTimeQuery& start_time = {},
                                        std::uint64_t clock_slack = 0);

// Opens and queries one process: nullopt when it has gone or cannot be opened.
using UsageQuery = std::function<std::optional<ProcessUsage>(std::uint32_t pid)>;

// One record per identifier that can be opened, in the order given. An identifier whose
// query fails or throws is left out.
std::vector<ProcessRecord> build_records(const ProcessSnapshot& snapshot,
                                         const std::vector<std::uint32_t>& pids,
                                         const UsageQuery& query);

// Processor time from the kernel and user times of Windows, in units of 100 ns.
std::uint64_t cpu_time_ms_from_100ns(std::uint64_t kernel_100ns, std::uint64_t user_100ns);
// Processor time from clock ticks as /proc gives them.
std::uint64_t cpu_time_ms_from_ticks(std::uint64_t ticks, std::uint64_t ticks_per_second);
// Whole mebibytes, rounded down.
std::uint64_t working_set_mib(std::uint64_t bytes);

}  // namespace orvane::proclist
