// The operating system's side of a scan, one implementation per OS (win32/, posix/).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "process_tree.hpp"

namespace orvane::proclist {

// Every process the system lists at this moment; nullopt when no snapshot can be taken.
std::optional<std::vector<SnapshotEntry>> take_system_snapshot();

// Opens one process for a limited query and reads its processor time and working set;
// nullopt when it has gone or cannot be opened. A counter that cannot be read stays 0.
std::optional<ProcessUsage> query_process_usage(std::uint32_t pid);

std::uint32_t current_process_id();

}  // namespace orvane::proclist
