// Linux: the snapshot is one pass over /proc; a process is "opened" by reading its stat file.
#include "system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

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
constexpr std::size_t kStatCapacity = 4096;
using StatBuffer = std::array<char, kStatCapacity>;

// Fills `buffer` from the file at `path` (relative to `dir`, or absolute) and returns the text
// read, its first 4 KiB at most. A scan reads several hundred of these, so nothing here
// allocates, and a short read ends the file: /proc hands out a stat line whole, so a second
// read would only find its end.
std::optional<std::string_view> read_small_file(int dir, const char* path, StatBuffer& buffer) {
    Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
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
        if (used < buffer.size()) {
            break;
        }
    }
    return std::string_view(buffer.data(), used);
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

// "<prefix><pid>/<leaf>" in a buffer of the caller's, without allocating: "/proc/" for an
// absolute path, "" for one relative to an open /proc.
class ProcPath {
  public:
    ProcPath(std::string_view prefix, std::uint32_t pid, std::string_view leaf) {
        char* out = std::copy(prefix.begin(), prefix.end(), text_.data());
        out = std::to_chars(out, text_.data() + text_.size(), pid).ptr;
        *out++ = '/';
        out = std::copy(leaf.begin(), leaf.end(), out);
        *out = '\0';
    }
    const char* c_str() const { return text_.data(); }

  private:
    // "/proc/" + 10 digits + "/" + the longest leaf + the terminator.
    std::array<char, 32> text_{};
};

ProcessUsage usage_of(const ProcStat& st) {
    ProcessUsage usage;
    usage.start_time = st.start_ticks;
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second > 0) {
        usage.cpu_time_ms = cpu_time_ms_from_ticks(st.utime_ticks + st.stime_ticks,
                                                   static_cast<std::uint64_t>(ticks_per_second));
    }
    static const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size > 0) {
        usage.working_set_mib =
            working_set_mib(st.rss_pages * static_cast<std::uint64_t>(page_size));
    }
    return usage;
}

// Whether the process is still there (a zombie still is), without sending it anything.
bool still_there(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return false;  // 0 and negative numbers name process groups
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// The snapshot names a process by its kernel command name; reported_name() gives the record
// the executable's own, read for reported processes only. The stat line that gives the
// parent gives the usage too, so a reported process's stat file is read once.
std::optional<std::vector<SnapshotEntry>> take_system_snapshot() {
    Dir proc(::opendir("/proc"));
    if (!proc) {
        return std::nullopt;
    }
    const int proc_fd = ::dirfd(proc.get());
    StatBuffer buffer;
    std::vector<SnapshotEntry> entries;
    while (const dirent* d = ::readdir(proc.get())) {
        const std::optional<std::uint32_t> pid = pid_of_entry(d->d_name);
        if (!pid) {
            continue;
        }
        // A process that ends while the directory is read is simply not in the snapshot.
        const std::optional<std::string_view> text =
            read_small_file(proc_fd, ProcPath("", *pid, "stat").c_str(), buffer);
        if (!text) {
            continue;
        }
        std::optional<ProcStat> st = parse_proc_stat(*text);
        if (!st) {
            continue;
        }
        entries.emplace_back(*pid, st->ppid, std::move(st->comm), usage_of(*st));
    }
    return entries;
}

// A process that has ended since the snapshot is left out, as one that cannot be opened is.
std::optional<ProcessUsage> query_process_usage(std::uint32_t pid, const SnapshotEntry* seen) {
    if (seen != nullptr && seen->usage) {
        return still_there(pid) ? seen->usage : std::nullopt;
    }
    StatBuffer buffer;
    const std::optional<std::string_view> text =
        read_small_file(AT_FDCWD, ProcPath("/proc/", pid, "stat").c_str(), buffer);
    if (!text) {
        return std::nullopt;
    }
    const std::optional<ProcStat> st = parse_proc_stat(*text);
    return st ? std::optional<ProcessUsage>(usage_of(*st)) : std::nullopt;
}

// The executable's own file name; the kernel's command name is cut to 15 bytes and can be
// changed by the process, so it only stands in when the link cannot be read (another user's
// process without the right to trace it, a kernel thread).
std::optional<std::string> reported_name(std::uint32_t pid) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(ProcPath("/proc/", pid, "exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        std::string name = exe_file_name(std::string_view(target, static_cast<std::size_t>(n)));
        if (!name.empty()) {
            return name;
        }
    }
    return std::nullopt;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint64_t clock_set_back() {
    return 0;
}

}  // namespace orvane::proclist
