// One scan of a process tree: a system snapshot of its own, the walk, one record per process.
#pragma once

#include <cstdint>
#include <vector>

#include "process_record.hpp"

namespace orvane::proclist {

// The root and its descendants, breadth first, at most 4096 of them. A snapshot that cannot
// be taken gives an empty list. Each call works on its own snapshot, so calls may run on
// several threads at once. Allocation failures reach the caller as exceptions.
std::vector<ProcessRecord> scan_process_tree(std::uint32_t root);

}  // namespace orvane::proclist
