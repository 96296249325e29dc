// POSIX side of platform/testing/probe.hpp: what tests ask of the system.
#include "platform/testing/probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace sbx::platform {

// Answers tests through environment calls, signal 0, /proc and the descriptor limit. Questions
// about processes and open files keep no state between calls. The two holding functions instead
// return one kind of object, which owns descriptors together with the limit to set again, so its
// destruction undoes both.
void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) {
    ::unsetenv(name.c_str());
}

bool process_ended(std::uint32_t pid, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Signal 0 delivers nothing and only checks the number. Any other failure, such as EPERM,
        // means the process exists, and so does success on a zombie not yet reaped.
        if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) {
            return true;
        }
        // The deadline is checked after the probe, so even a wait of zero looks once.
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<OpenFlags> open_flags(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_ec);
        // The link text is compared as it stands, so the path must be spelled as the kernel
        // reports it: absolute, with symbolic links resolved. An entry whose link cannot be read
        // is skipped.
        if (link_ec || target != std::filesystem::path(path)) {
            continue;
        }
        const int fd = std::stoi(entry.path().filename().string());
        const int fd_flags = ::fcntl(fd, F_GETFD);
        const int status = ::fcntl(fd, F_GETFL);
        if (fd_flags >= 0 && status >= 0) {
            return OpenFlags{(fd_flags & FD_CLOEXEC) == 0, (status & O_APPEND) != 0};
        }
    }
    return std::nullopt;
}

Result<std::string> application_manifest(const std::string&) {
    return fail("no application manifests here");
}

namespace {

class HeldDescriptors : public Hold {
  public:
    HeldDescriptors(std::vector<int> fds, rlimit original)
        : fds_(std::move(fds)), original_(original) {}
    ~HeldDescriptors() override {
        for (int fd : fds_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &original_);
    }

  private:
    std::vector<int> fds_;
    rlimit original_;
};

}  // namespace

std::unique_ptr<Hold> hold_file(const std::string& path, bool) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // The destructor always sets a limit, so it is given the present one, which normally changes
    // nothing.
    rlimit unchanged{};
    ::getrlimit(RLIMIT_NOFILE, &unchanged);
    return std::make_unique<HeldDescriptors>(std::vector<int>{fd}, unchanged);
}

std::unique_ptr<Hold> take_all_descriptors() {
    rlimit original{};
    if (::getrlimit(RLIMIT_NOFILE, &original) != 0) {
        return nullptr;
    }
    // The lowest free number tells how many are open; a few more may be opened, no further.
    std::vector<int> fds;
    const int lowest = ::dup(0);
    if (lowest < 0) {
        return nullptr;
    }
    fds.push_back(lowest);
    rlimit lowered = original;
    // The limit is one above the highest number allowed: with lowest 5 it becomes 13, so at most 6
    // to 12 can still be taken before dup fails.
    lowered.rlim_cur = static_cast<rlim_t>(lowest) + 8;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        ::close(lowest);
        return nullptr;
    }
    for (int i = 0; i < 64; ++i) {
        int fd = ::dup(0);
        if (fd < 0) {
            break;
        }
        fds.push_back(fd);
    }
    return std::make_unique<HeldDescriptors>(std::move(fds), original);
}

}  // namespace sbx::platform
