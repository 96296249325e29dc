// Linux: the snapshot is one pass over /proc; a process is "opened" by reading its stat file.
#include "system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "orvane/posix/fd.hpp"
#include "proc_stat.hpp"

namespace orvane::proclist {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

using Fd = orvane::posix::Fd;

// A stat line is well under 1 KiB; 4 KiB leaves room for a kernel that adds fields.
std::optional<std::string> read_small_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text(4096, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

std::optional<std::uint32_t> pid_of_entry(const char* name) {
    std::uint32_t pid = 0;
    if (*name == '\0') {
        return std::nullopt;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || pid > (UINT32_MAX - 9) / 10) {
            return std::nullopt;
        }
        pid = pid * 10 + static_cast<std::uint32_t>(*p - '0');
    }
    return pid;
}

std::string proc_path(std::uint32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The executable's own file name; the kernel's command name is cut to 15 bytes and can be
// changed by the process, so it only stands in when the link cannot be read (another user's
// process without the right to trace it, a kernel thread).
std::string process_name(std::uint32_t pid, const std::string& comm) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        std::string name = exe_file_name(std::string_view(target, static_cast<std::size_t>(n)));
        if (!name.empty()) {
            return name;
        }
    }
    return comm;
}

}  // namespace

std::optional<std::vector<SnapshotEntry>> take_system_snapshot() {
    Dir proc(::opendir("/proc"));
    if (!proc) {
        return std::nullopt;
    }
    std::vector<SnapshotEntry> entries;
    while (const dirent* d = ::readdir(proc.get())) {
        const std::optional<std::uint32_t> pid = pid_of_entry(d->d_name);
        if (!pid) {
            continue;
        }
        // A process that ends while the directory is read is simply not in the snapshot.
        const std::optional<std::string> text = read_small_file(proc_path(*pid, "stat"));
        if (!text) {
            continue;
        }
        std::optional<ProcStat> st = parse_proc_stat(*text);
        if (!st) {
            continue;
        }
        entries.push_back({*pid, st->ppid, process_name(*pid, st->comm)});
    }
    return entries;
}

std::optional<ProcessUsage> query_process_usage(std::uint32_t pid) {
    const std::optional<std::string> text = read_small_file(proc_path(pid, "stat"));
    if (!text) {
        return std::nullopt;
    }
    const std::optional<ProcStat> st = parse_proc_stat(*text);
    if (!st) {
        return std::nullopt;
    }
    ProcessUsage usage;
    usage.start_time = st->start_ticks;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second > 0) {
        usage.cpu_time_ms = cpu_time_ms_from_ticks(st->utime_ticks + st->stime_ticks,
                                                   static_cast<std::uint64_t>(ticks_per_second));
    }
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size > 0) {
        usage.working_set_mib =
            working_set_mib(st->rss_pages * static_cast<std::uint64_t>(page_size));
    }
    return usage;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint64_t clock_set_back() {
    return 0;
}

}  // namespace orvane::proclist
