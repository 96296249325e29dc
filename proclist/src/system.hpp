// The operating system's side of a scan, one implementation per OS (win32/, posix/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process_tree.hpp"

namespace orvane::proclist {

// Every process the system lists at this moment; nullopt when no snapshot can be taken.
std::optional<std::vector<SnapshotEntry>> take_system_snapshot();

// Opens one process for a limited query and reads its processor time and working set;
// nullopt when it has gone or cannot be opened. A counter that cannot be read stays 0.
// `seen` is the process's snapshot entry, if it has one: where that carries the usage
// (Linux), the query gives it once it has found the process still there.
std::optional<ProcessUsage> query_process_usage(std::uint32_t pid, const SnapshotEntry* seen);

// The name the record of a reported process carries in place of its snapshot's; nullopt keeps
// the snapshot's. Linux: the executable's file name, read here rather than in the snapshot
// since only reported processes need it. Windows: nullopt, the snapshot names executables.
std::optional<std::string> reported_name(std::uint32_t pid);

std::uint32_t current_process_id();

// How far the clock that start times follow has been set back since the system started, in
// the units of ProcessUsage::start_time: the slack of collect_tree. Windows: the boot time
// the System process recorded as its creation, less the boot time the clock gives now
// (the current time less the time since boot); 0 when it cannot be read or the clock went
// forward. Linux: 0, start times count clock ticks since boot.
std::uint64_t clock_set_back();

}  // namespace orvane::proclist
