// POSIX side of platform/network_namespace.hpp: kernel network confinement.
#include "platform/network_namespace.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "platform/env.hpp"
#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/netns.hpp"
#include "platform/posix/wait.hpp"

namespace sbx::platform {

namespace posix {

PosixStage::~PosixStage() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        wait_for(pid_, status);
    }
}

// The message is its length, then the counts and the strings, each string after its length:
// the stage reads the whole of it in one call rather than two calls per string.
std::string encode_stage_launch(const StageLaunch& launch) {
    std::string out(sizeof(std::uint32_t), '\0');
    auto put_count = [&](std::size_t n) {
        const auto v = static_cast<std::uint32_t>(n);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    };
    auto put = [&](const std::string& s) {
        put_count(s.size());
        out += s;
    };
    put_count(launch.argv.size());
    put_count(launch.envp.size());
    put(launch.working_directory);
    for (const std::string& a : launch.argv) {
        put(a);
    }
    for (const std::string& e : launch.envp) {
        put(e);
    }
    const auto body = static_cast<std::uint32_t>(out.size() - sizeof(std::uint32_t));
    std::memcpy(out.data(), &body, sizeof body);
    return out;
}

std::optional<StageLaunch> decode_stage_launch(std::string_view body) {
    auto count = [&](std::uint32_t& n) {
        if (body.size() < sizeof n) {
            return false;
        }
        std::memcpy(&n, body.data(), sizeof n);
        body.remove_prefix(sizeof n);
        return true;
    };
    auto text = [&](std::string& s) {
        std::uint32_t n = 0;
        if (!count(n) || body.size() < n) {
            return false;
        }
        s.assign(body.substr(0, n));
        body.remove_prefix(n);
        return true;
    };
    std::uint32_t argc = 0;
    std::uint32_t envc = 0;
    StageLaunch launch;
    // Each string takes at least its length's four bytes: counts beyond that are not believed.
    if (!count(argc) || !count(envc) || argc == 0 || argc > body.size() / 4 ||
        envc > body.size() / 4 || !text(launch.working_directory)) {
        return std::nullopt;
    }
    launch.argv.resize(argc);
    launch.envp.resize(envc);
    for (std::string& a : launch.argv) {
        if (!text(a)) {
            return std::nullopt;
        }
    }
    for (std::string& e : launch.envp) {
        if (!text(e)) {
            return std::nullopt;
        }
    }
    if (!body.empty()) {
        return std::nullopt;
    }
    return launch;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exact(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace posix

namespace {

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
            std::string candidate = dir;
            candidate += '/';
            candidate += name;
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

// What the stage reports once its namespaces are ready, before it waits for the command.
struct StageReady {
    std::int32_t step = -1;  // -1: ready; else the step that failed
    std::int32_t error = 0;
};

constexpr const char* kStageSteps[] = {"loopback", "proxy listener"};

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

// A listener on 127.0.0.1 with a port the namespace's own stack chooses; -1 with errno set.
int loopback_listener(int backlog) {
    posix::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        return -1;
    }
    return fd.release();
}

// The cloned child, first process of its namespaces. It makes only system calls until the run
// has mapped its ids: the copy of our memory it runs in is its own (no threads were running
// when it was made), but the C library's idea of its thread id is the parent's.
[[noreturn]] void stage_child(int control, bool with_listeners) {
    // The run's death ends the stage, and with it everything in its namespaces.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        ::_exit(127);
    }
    char mapped = 0;
    if (!posix::read_exact(control, &mapped, 1)) {
        ::_exit(127);  // the run is gone, or failed to map our ids
    }
    StageReady ready;
    int fds[2] = {-1, -1};
    if (int err = loopback_up(); err != 0) {
        ready = {0, err};
    } else if (with_listeners) {
        // The proxy's backlogs: as deep as the system allows for SOCKS5, 128 for HTTP.
        fds[0] = loopback_listener(SOMAXCONN);
        fds[1] = fds[0] < 0 ? -1 : loopback_listener(128);
        if (fds[1] < 0) {
            ready = {1, errno};
        }
    }
    msghdr msg{};
    iovec iov{&ready, sizeof ready};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof fds)] = {};
    if (ready.step < 0 && with_listeners) {
        msg.msg_control = control_buf;
        msg.msg_controllen = sizeof control_buf;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(control, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ready) || ready.step >= 0) {
        ::_exit(127);
    }
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    posix::serve_stage(control);
}

// The ids of the namespace: as root (with the right to map them) every id as itself, so
// that files keep their owners and the command stays root over them, though over none of
// the host's namespaces; else our own ids and no others, so the command keeps exactly the
// rights it had.
struct IdMaps {
    bool try_full = false;
    std::string own_uid;
    std::string own_gid;
};

IdMaps plan_id_maps() {
    IdMaps maps;
    maps.try_full = ::geteuid() == 0;
    maps.own_uid = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    maps.own_gid = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    return maps;
}

int write_proc_file(const std::string& path, const std::string& text) {
    posix::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    return n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
}

// 0, or the errno of the map that could not be written.
int write_id_maps(pid_t pid, const IdMaps& maps) {
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    constexpr const char* kAll = "0 0 4294967295";
    if (!maps.try_full || write_proc_file(proc + "uid_map", kAll) != 0) {
        if (int err = write_proc_file(proc + "uid_map", maps.own_uid); err != 0) {
            return err;
        }
    }
    if (!maps.try_full || write_proc_file(proc + "gid_map", kAll) != 0) {
        // A map of our own group alone is allowed only once the namespace may not drop
        // supplementary groups (which could be a way into files they are denied).
        if (int err = write_proc_file(proc + "setgroups", "deny"); err != 0 && err != ENOENT) {
            return err;
        }
        if (int err = write_proc_file(proc + "gid_map", maps.own_gid); err != 0) {
            return err;
        }
    }
    return 0;
}

// Whether two processes' network namespaces differ; false when either cannot be read.
bool other_network_namespace(pid_t pid) {
    struct stat ours {};
    struct stat theirs {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    if (::stat("/proc/self/ns/net", &ours) != 0 || ::stat(path.c_str(), &theirs) != 0) {
        return false;
    }
    return ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino;
}

Result<std::shared_ptr<NamespaceStage>> start_stage(bool with_listeners) {
    const IdMaps maps = plan_id_maps();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return fail("socketpair: " + posix::plain_error_text(errno));
    }
    posix::Fd control(pair[0]);
    posix::Fd stage_end(pair[1]);
    // clone(2) as fork(2) does it, with new namespaces: the child is the first process of
    // its PID namespace, so that everything the command starts ends with it. A user
    // namespace always, root included: a network namespace alone would leave root's
    // capabilities over the host's namespaces (setns back out, or moving devices in).
    const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID | SIGCHLD,
                               nullptr, nullptr, nullptr, nullptr);
    if (pid < 0) {
        return fail("cannot make user, network and PID namespaces: " +
                    posix::plain_error_text(errno));
    }
    if (pid == 0) {
        control.reset();
        stage_child(stage_end.get(), with_listeners);
    }
    stage_end.reset();
    auto stage = std::make_shared<posix::PosixStage>(static_cast<pid_t>(pid), std::move(control),
                                                     posix::Fd(), posix::Fd());
    if (int err = write_id_maps(stage->pid(), maps); err != 0) {
        return fail("cannot map ids into the user namespace: " + posix::plain_error_text(err));
    }
    const char go = 1;
    if (!posix::write_all(stage->control(), &go, 1)) {
        return fail("the namespace's first process ended early");
    }
    StageReady ready;
    int fds[2] = {-1, -1};
    msghdr msg{};
    iovec iov{&ready, sizeof ready};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof fds)] = {};
    msg.msg_control = control_buf;
    msg.msg_controllen = sizeof control_buf;
    ssize_t got;
    do {
        got = ::recvmsg(stage->control(), &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof fds)) {
            std::memcpy(fds, CMSG_DATA(c), sizeof fds);
        }
    }
    posix::Fd socks(fds[0]);
    posix::Fd http(fds[1]);
    if (got != static_cast<ssize_t>(sizeof ready)) {
        return fail("the namespace's first process ended early");
    }
    if (ready.step >= 0) {
        const auto step = static_cast<std::size_t>(ready.step);
        return fail(std::string(step < std::size(kStageSteps) ? kStageSteps[step] : "stage") +
                    ": " + posix::plain_error_text(ready.error));
    }
    if (with_listeners && (!socks || !http)) {
        return fail("the proxy's listeners did not arrive");
    }
    // Whatever made the namespaces, the command is not started unless they are new.
    if (!other_network_namespace(stage->pid())) {
        return fail("the new network namespace is the launcher's own");
    }
    stage->adopt_listeners(std::move(socks), std::move(http));
    return std::shared_ptr<NamespaceStage>(std::move(stage));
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

NamespaceSupport prepare_network_namespace(bool with_listeners) {
    NamespaceSupport support;
    support.applicable = true;
    auto stage = start_stage(with_listeners);
    if (!stage) {
        support.reason = std::move(stage).error();
        return support;
    }
    support.isolation = {IsolationTool::Unshare, std::move(*stage)};
    return support;
}

std::string_view isolation_name(IsolationTool tool) {
    switch (tool) {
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

}  // namespace sbx::platform
