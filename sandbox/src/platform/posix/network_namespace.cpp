/*
 * Finds a way to start a command in a fresh network namespace and makes the Unix sockets and
 * private directory that can still link it to the outside. The probe tries bwrap first and
 * unshare(2) second, each in a throwaway child, so the calling process stays in its own
 * namespaces. The launcher then repeats the choice: it runs bwrap, or takes a plan before its fork
 * and enters the namespace in the child. A socket named by a path belongs to the file system, not
 * to the network namespace, so both sides can reach it.
 */
#include "platform/network_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/env.hpp"
#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/netns.hpp"

namespace sbx::platform {

namespace posix {

// Must run before unshare(2): inside a new user namespace with no map yet, geteuid() and getegid()
// return the overflow ids, and the maps would name the wrong user. With effective uid 1000 the map
// is "1000 1000 1", one id mapped to itself.
NamespacePlan plan_namespace() {
    NamespacePlan plan;
    plan.privileged = ::geteuid() == 0;
    plan.uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    plan.gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    return plan;
}

namespace {

// Returns 0 or an errno. The text goes out in a single write because the kernel accepts an id map
// only once and whole; a short write therefore counts as EIO instead of being continued.
int write_proc_file(const char* path, const std::string& text) {
    posix::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    return n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
}

int loopback_up() {
    posix::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return errno;
    }
    struct ifreq req {};
    // Three bytes: "lo" and its terminating NUL.
    std::memcpy(req.ifr_name, "lo", 3);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) {
        return errno;
    }
    if ((req.ifr_flags & IFF_UP) == 0) {
        // The flags just read are kept and IFF_UP is added, since SIOCSIFFLAGS replaces the whole
        // set.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

int enter_network_namespace(const NamespacePlan& plan) {
    if (plan.privileged) {
        if (::unshare(CLONE_NEWNET) != 0) {
            return errno;
        }
    } else {
        // The user namespace gives us the right to make the network one; only our own ids
        // are mapped, so the command keeps exactly the rights it had.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return errno;
        }
        // Without privilege the kernel refuses a gid_map until setgroups is denied, so this write
        // comes before that one. ENOENT is accepted because old kernels have neither the file nor
        // the restriction.
        if (int err = write_proc_file("/proc/self/setgroups", "deny"); err != 0 && err != ENOENT) {
            return err;
        }
        if (int err = write_proc_file("/proc/self/uid_map", plan.uid_map); err != 0) {
            return err;
        }
        if (int err = write_proc_file("/proc/self/gid_map", plan.gid_map); err != 0) {
            return err;
        }
    }
    return loopback_up();
}

}  // namespace posix

namespace {

std::string plain_error(int code) {
    char buf[256];
    return strerror_r(code, buf, sizeof buf);
}

// Returns the first executable regular file in PATH order. Empty and relative entries are skipped,
// so the result does not depend on the working directory: for "bin::/usr/bin" only /usr/bin is
// looked at.
std::optional<std::string> find_on_path(const std::string& name) {
    std::optional<std::string> path = get_env("PATH");
    if (!path) {
        path = default_search_path();
    }
    if (!path) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= path->size()) {
        std::size_t end = path->find(':', start);
        if (end == std::string::npos) {
            end = path->size();
        }
        std::string dir = path->substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The exit status of a child, or -1 when it could not be waited for.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Runs bwrap as the command would be run, with the cheapest program inside ("true", found
// by bwrap on our PATH; where there is none, the probe fails and unshare(2) is tried).
Result<void> try_bwrap(const std::string& bwrap) {
    std::vector<std::string> args{bwrap, "--unshare-net",     "--dev-bind", "/",
                                  "/",   "--die-with-parent", "--",         "true"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) {
        return fail(posix::error_text(errno));
    }
    // The argument array is complete before the fork, so the child only redirects and execs. The
    // copies made by dup2 lose the close-on-exec flag and stay open in bwrap, while null_fd itself
    // closes.
    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(posix::error_text(errno));
    }
    if (pid == 0) {
        ::dup2(null_fd.get(), 0);
        ::dup2(null_fd.get(), 1);
        ::dup2(null_fd.get(), 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = wait_status(pid);
    // A failed exec ends up here too, as exit status 127, as does a bwrap killed by a signal.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(bwrap + " cannot make a network namespace");
    }
    return {};
}

// The child's exit status carries the errno back: 0 means the namespace was entered and loopback
// is up, 1 would be EPERM. Linux errno values on the usual architectures fit in the eight bits an
// exit status has.
Result<void> try_unshare() {
    const posix::NamespacePlan plan = posix::plan_namespace();
    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(posix::error_text(errno));
    }
    if (pid == 0) {
        ::_exit(posix::enter_network_namespace(plan));
    }
    int status = wait_status(pid);
    if (status < 0 || !WIFEXITED(status)) {
        return fail(std::string("unshare probe did not finish"));
    }
    if (int err = WEXITSTATUS(status); err != 0) {
        return fail("unshare: " + plain_error(err));
    }
    return {};
}

}  // namespace

// Returns 0 or an errno. A word with a slash is taken as a path and PATH is not consulted, as
// execvp does.
int program_start_error(const std::string& word) {
    if (word.empty()) {
        return ENOENT;
    }
    if (word.find('/') != std::string::npos) {
        return ::access(word.c_str(), X_OK) == 0 ? 0 : errno;
    }
    return find_on_path(word) ? 0 : ENOENT;
}

// Failure is not an error to the caller: isolation keeps its default and reason joins both causes,
// for example "bwrap not found; unshare: Operation not permitted". After a success, reason stays
// unset even if bwrap failed first.
NamespaceSupport probe_network_namespace() {
    NamespaceSupport support;
    support.applicable = true;
    std::string reasons;
    if (std::optional<std::string> bwrap = find_on_path("bwrap")) {
        if (auto tried = try_bwrap(*bwrap); tried) {
            support.isolation = {IsolationTool::Bwrap, *bwrap};
            return support;
        } else {
            reasons = tried.error() + "; ";
        }
    } else {
        reasons = "bwrap not found; ";
    }
    if (auto tried = try_unshare(); tried) {
        support.isolation = {IsolationTool::Unshare, {}};
        return support;
    } else {
        reasons += tried.error();
    }
    support.reason = std::move(reasons);
    return support;
}

std::string_view isolation_name(IsolationTool tool) {
    switch (tool) {
        case IsolationTool::Bwrap:
            return "bwrap";
        case IsolationTool::Unshare:
            return "unshare";
        case IsolationTool::None:
            break;
    }
    return "none";
}

namespace {

struct UnixSocket {
    posix::Fd fd;
    sockaddr_un addr{};
};

// A new stream socket and the address of the path.
Result<UnixSocket> unix_socket(const std::string& path) {
    UnixSocket out;
    out.addr.sun_family = AF_UNIX;
    // The terminating NUL must fit as well: with the 108 bytes Linux gives sun_path, 107
    // characters pass and 108 are refused.
    if (path.empty() || path.size() >= sizeof out.addr.sun_path) {
        return fail("socket path too long: " + path);
    }
    std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
    out.fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!out.fd) {
        return fail(posix::error_text(errno));
    }
    return out;
}

}  // namespace

Result<int> listen_unix_socket(const std::string& path) {
    auto sock = unix_socket(path);
    if (!sock) {
        return fail(std::move(sock).error());
    }
    posix::Fd& fd = sock->fd;
    const sockaddr_un* addr = &sock->addr;
    // Only we (and the command, which runs as us) may connect; the directory is 0700 too.
    ::fchmod(fd.get(), 0600);
    // listen comes last, so no client can connect before the mode is set. bind fails with
    // EADDRINUSE when the path already exists.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        return fail(posix::error_text(errno));
    }
    // From here the caller owns the descriptor; on the failure paths above, Fd closes it.
    return fd.release();
}

Result<int> connect_unix_socket(const std::string& path) {
    auto sock = unix_socket(path);
    if (!sock) {
        return fail(std::move(sock).error());
    }
    posix::Fd& fd = sock->fd;
    const sockaddr_un* addr = &sock->addr;
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0) {
        if (errno != EINTR) {
            return fail(posix::error_text(errno));
        }
    }
    return fd.release();
}

void close_socket(int fd) {
    ::close(fd);
}

Result<std::string> create_private_temp_directory(std::string_view prefix) {
    std::optional<std::string> base = get_env("TMPDIR");
    // A relative TMPDIR is ignored, so the path returned stays valid after a change of working
    // directory.
    if (!base || base->empty() || base->front() != '/') {
        base = "/tmp";
    }
    // mkdtemp replaces the six X characters in place, so this same string is the result.
    std::string path = *base + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp makes it 0700 and fails rather than reuse an existing entry.
    if (::mkdtemp(path.data()) == nullptr) {
        return fail(posix::error_text(errno));
    }
    return path;
}

// Files go first because rmdir removes only an empty directory: an entry not listed in files
// leaves the directory behind. Errors are ignored, so files already gone do no harm.
void remove_socket_directory(const std::string& dir, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        ::unlink(f.c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace sbx::platform
