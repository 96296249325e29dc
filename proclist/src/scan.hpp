// One scan of a process tree: a system snapshot of its own, the walk, one record per process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process_record.hpp"

namespace orvane::proclist {

// The root and its descendants, breadth first, at most 4096 of them. A snapshot that cannot
// be taken gives an empty list. Each call works on its own snapshot, so calls may run on
// several threads at once. Allocation failures reach the caller as exceptions.
std::vector<ProcessRecord> scan_process_tree(std::uint32_t root);

// What one asynchronous call settles with: the records, or the text its promise is
// rejected with when the scan raised an exception.
struct ScanOutcome {
    std::vector<ProcessRecord> records;
    std::string error;  // empty when the scan succeeded
};

inline constexpr const char* kUnknownScanError = "orvane_proclist_scan_async: unknown error";

// Runs `scan`, turning an exception into its message text, or into kUnknownScanError when it
// carries none (an empty text would read as success).
ScanOutcome run_scan(const std::function<std::vector<ProcessRecord>()>& scan);

}  // namespace orvane::proclist
