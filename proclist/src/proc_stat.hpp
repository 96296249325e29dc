// Reading the /proc texts that the Linux scanner uses. Pure, so that the odd cases (a command
// name holding ") (", a deleted executable) are tested on any platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::proclist {

// The fields of /proc/<pid>/stat that the scanner needs.
struct ProcStat {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string comm;  // the kernel's command name, cut to 15 bytes
    std::uint64_t utime_ticks = 0;
    std::uint64_t stime_ticks = 0;
    std::uint64_t start_ticks = 0;  // when the process started, in clock ticks since boot
    std::uint64_t rss_pages = 0;
};

// nullopt for a text that is not a stat line.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The file name of the target of /proc/<pid>/exe, without the " (deleted)" the kernel adds
// when the file has been removed or replaced since the process started.
std::string exe_file_name(std::string_view link_target);

}  // namespace orvane::proclist
