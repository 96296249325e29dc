// One process of the host's tree as the module reports it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::proclist {

struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;  // from the snapshot; 0 when unknown
    std::string name;        // executable file name; "<unknown>" when the snapshot has none
    std::string reserved_text;
    std::uint64_t cpu_time_ms = 0;      // 0 when it cannot be read
    std::uint64_t working_set_mib = 0;  // 0 when it cannot be read
    std::vector<std::string> reserved_list;

    friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

}  // namespace orvane::proclist
