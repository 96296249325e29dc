#include "platform/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "common/json.hpp"
#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/netns.hpp"
#include "platform/posix/read_all.hpp"

extern char** environ;

namespace sbx::platform {

namespace {

// A NULL-terminated array of pointers into strings that outlive it.
std::vector<char*> pointer_array(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const std::string& s : items) {
        out.push_back(const_cast<char*>(s.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

std::string plain_error(int code) {
    char buf[256];
    return strerror_r(code, buf, sizeof buf);
}

// What the helper's child needs, all prepared before it exists: plain values only.
struct HelperChild {
    char** argv;
    char** envp;
    int stdin_fd;
    int stdout_fd;
    int null_fd;  // standard error unless inherited
    int report_fd;
    bool inherit_stderr;
    bool die_with_parent;
    int death_signal;  // with die_with_parent
    pid_t parent;
};

// vfork, as posix_spawn does it: the child borrows our memory until its exec, while this
// thread waits. A fork would copy the page tables of the whole process and make every later
// write of ours fault, only to throw the copy away at the exec. A function of its own, so
// that no object of the caller's lives in the frame the child shares; until the exec the
// child makes system calls only. A signal that comes meanwhile runs our handler in the child,
// in our memory; pass_on_interrupt, the one this program installs, only notes the interrupt
// for the command, which is as true of the parent. (ThreadSanitizer turns vfork into fork.)
// Returns the child's identifier, or -1 with errno set.
[[gnu::noinline]] pid_t start_helper_child(const HelperChild& c) {
    const pid_t pid = ::vfork();
    if (pid != 0) {
        return pid;
    }
    int err = 0;
    // PR_SET_PDEATHSIG fires when the spawning thread ends; the sandboxed run spawns from its
    // main thread, which lives as long as the process. A parent that died before the call
    // left us re-parented already: getppid() tells.
    if (c.die_with_parent &&
        (::prctl(PR_SET_PDEATHSIG, c.death_signal) != 0 || ::getppid() != c.parent)) {
        ::_exit(127);
    }
    if (::dup2(c.stdin_fd, 0) < 0 || ::dup2(c.stdout_fd, 1) < 0 ||
        (!c.inherit_stderr && ::dup2(c.null_fd, 2) < 0)) {
        err = errno;
    } else {
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(c.argv[0], c.argv, c.envp);
        err = errno;
    }
    ssize_t ignored = ::write(c.report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_{};
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
};

// The running command, for the interrupt handler; 0 while there is none (before it starts,
// and from the moment it has ended, before it is reaped and its pid could be reused).
std::atomic<pid_t> g_command{0};
// An interrupt that came while there was no command yet.
std::atomic<int> g_pending_interrupt{0};

void pass_on_interrupt(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    const pid_t command = g_command.load();
    if (command <= 0) {
        g_pending_interrupt.store(sig);
    } else if (info == nullptr || info->si_code != SI_KERNEL) {
        // A signal from the terminal (SI_KERNEL) went to the whole foreground group, the
        // command included; sending it again would deliver it twice.
        ::kill(command, sig);
    }
    errno = saved_errno;
}

int wait_for(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

}  // namespace

std::vector<std::string> own_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

void hold_interrupts_for_child() {
    struct sigaction sa {};
    sa.sa_sigaction = pass_on_interrupt;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }
}

namespace {

Result<pid_t, LaunchError> spawn_plain(const ChildLaunch& launch, char* const* argv,
                                       char* const* envp) {
    // The command starts as a fresh program would: no signal ignored or blocked because of
    // what the host did to us, or of what we do for ourselves (SIGPIPE ignored).
    SpawnAttributes attributes;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if (::posix_spawnattr_setflags(attributes.get(),
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0 ||
        ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
        ::posix_spawnattr_setsigmask(attributes.get(), &none) != 0) {
        return fail(LaunchError{"posix_spawn failed: " + std::to_string(EINVAL), {}});
    }
    FileActions actions;
    // Only the standard descriptors reach the command, whatever this process inherited.
    int rc =
        ::posix_spawn_file_actions_addchdir_np(actions.get(), launch.working_directory.c_str());
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    }
    if (rc != 0) {
        return fail(LaunchError{"posix_spawn failed: " + std::to_string(rc), {}});
    }
    pid_t pid = 0;
    // posix_spawnp searches the PATH of this process, not the child's.
    rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv, envp);
    if (rc != 0) {
        std::string detail = "posix_spawn failed: " + std::to_string(rc) + " (" + plain_error(rc) +
                             ") | cwd=" + launch.working_directory +
                             " | cmd=" + launch.command_line +
                             " | env_entries=" + std::to_string(launch.environment.size());
        return fail(LaunchError{"posix_spawn failed: " + std::to_string(rc), std::move(detail)});
    }
    return pid;
}

}  // namespace

namespace {

// Forks a child for a command confined to a network namespace and execs it as posix_spawnp
// would have: default signal actions, nothing blocked, only the standard descriptors (and
// bwrap's info descriptor as 3), the working directory set, the program found by our own
// PATH. The child dies with us (PR_SET_PDEATHSIG): what runs in the namespace, the inner
// stage and its forwarder included, ends with the run even when the run is killed. For
// unshare the child enters the namespace itself; bwrap (argv) makes it.
Result<pid_t, LaunchError> spawn_confined(const ChildLaunch& launch, char* const* argv,
                                          char* const* envp, int info_fd) {
    const posix::NamespacePlan plan = posix::plan_namespace();
    const bool enter = launch.isolation.tool == IsolationTool::Unshare;
    const pid_t parent = ::getpid();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(LaunchError{"pipe failed: " + std::to_string(errno), {}});
    }
    posix::Fd report_read(report[0]);
    posix::Fd report_write(report[1]);
    const char* cwd = launch.working_directory.c_str();
    pid_t pid = ::fork();
    if (pid < 0) {
        return fail(LaunchError{"fork failed: " + std::to_string(errno), {}});
    }
    if (pid == 0) {
        // {step, errno}: step 0 is the namespace, 1 the working directory, 2 the exec.
        int failure[2] = {0, 0};
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        if (enter) {
            failure[1] = posix::enter_network_namespace(plan);
        }
        if (failure[1] == 0 && info_fd >= 0 && ::dup2(info_fd, 3) < 0) {
            failure[1] = errno;
        }
        if (failure[1] == 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig) {
                ::sigaction(sig, &dfl, nullptr);
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(cwd) != 0) {
                failure[0] = 1;
                failure[1] = errno;
            } else {
                ::close_range(info_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
                ::execvpe(argv[0], argv, envp);
                failure[0] = 2;
                failure[1] = errno;
            }
        }
        ssize_t ignored = ::write(report_write.get(), failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    report_write.reset();
    int failure[2] = {0, 0};
    ssize_t n;
    do {
        n = ::read(report_read.get(), failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        wait_for(pid, status);
        static constexpr const char* kStep[] = {"namespace", "chdir", "posix_spawn"};
        std::string message =
            std::string(kStep[failure[0]]) + " failed: " + std::to_string(failure[1]);
        std::string detail = message + " (" + plain_error(failure[1]) +
                             ") | cwd=" + launch.working_directory +
                             " | cmd=" + launch.command_line;
        return fail(LaunchError{std::move(message), std::move(detail)});
    }
    return pid;
}

// The pid of the command that bwrap started, from the one JSON object of integers it writes
// to its info descriptor ({"child-pid": N, ...}); 0 when bwrap ended without telling.
pid_t read_bwrap_child(int fd) {
    std::string info;
    char buf[512];
    while (info.find('}') == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || info.size() > 4096) {
            return 0;
        }
        info.append(buf, static_cast<std::size_t>(n));
    }
    auto doc = json::Document::parse(std::string_view(info).substr(0, info.find('}') + 1));
    if (!doc || doc->root().kind != json::Node::Kind::Object) {
        return 0;
    }
    for (const json::Member& m : doc->root().members) {
        if (m.first == "child-pid" && m.second.kind == json::Node::Kind::Uint &&
            m.second.uint_value <= static_cast<std::uint64_t>(INT_MAX)) {
            return static_cast<pid_t>(m.second.uint_value);
        }
    }
    return 0;
}

}  // namespace

Result<std::int32_t, LaunchError> run_child(const ChildLaunch& launch) {
    std::vector<std::string> words = launch.words;
    if (launch.isolation.tool == IsolationTool::Bwrap) {
        // bwrap execs the command by the PATH of the environment it is given: the command's.
        // --info-fd tells us the command's pid: interrupts go to the command, which bwrap
        // would not pass on (it would die of them, and the command with it).
        std::vector<std::string> wrapped{
            launch.isolation.bwrap, "--unshare-net", "--dev-bind", "/", "/",
            "--die-with-parent",    "--info-fd",     "3",          "--"};
        wrapped.insert(wrapped.end(), words.begin(), words.end());
        words = std::move(wrapped);
    }
    std::vector<char*> argv = pointer_array(words);
    std::vector<char*> envp = pointer_array(launch.environment);
    pid_t pid = 0;
    pid_t interrupt_target = 0;
    // Open until bwrap ends: it may write more after the pid, and a closed pipe would end it.
    posix::Fd info_read;
    if (launch.isolation.tool == IsolationTool::None) {
        auto spawned = spawn_plain(launch, argv.data(), envp.data());
        if (!spawned) {
            return fail(std::move(spawned).error());
        }
        pid = *spawned;
    } else {
        posix::Fd info_write;
        if (launch.isolation.tool == IsolationTool::Bwrap) {
            int info[2];
            if (::pipe2(info, O_CLOEXEC) != 0) {
                return fail(LaunchError{"pipe failed: " + std::to_string(errno), {}});
            }
            info_read.reset(info[0]);
            info_write.reset(info[1]);
        }
        auto spawned =
            spawn_confined(launch, argv.data(), envp.data(), info_write ? info_write.get() : -1);
        if (!spawned) {
            return fail(std::move(spawned).error());
        }
        pid = *spawned;
        info_write.reset();
        if (info_read) {
            interrupt_target = read_bwrap_child(info_read.get());
        }
    }
    g_command.store(interrupt_target > 0 ? interrupt_target : pid);
    if (int sig = g_pending_interrupt.exchange(0); sig != 0) {
        ::kill(g_command.load(), sig);
    }
    // Waited for without reaping first, so that the handler stops sending to the pid before
    // it is freed.
    siginfo_t ended{};
    int waited;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    g_command.store(0);
    int status = 0;
    if (int err = waited != 0 ? errno : wait_for(pid, status); err != 0) {
        return fail(LaunchError{"waitpid failed: " + std::to_string(err), {}});
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

namespace {

// Prepared before the handler is installed: it only unlinks, removes and exits.
std::vector<std::string>* g_tidy_files = nullptr;
std::string* g_tidy_dir = nullptr;

void tidy_and_exit(int) {
    for (const std::string& f : *g_tidy_files) {
        ::unlink(f.c_str());
    }
    ::rmdir(g_tidy_dir->c_str());
    ::_exit(1);
}

}  // namespace

void remove_on_termination(const std::string& dir, const std::vector<std::string>& files) {
    g_tidy_files = new std::vector<std::string>(files);
    g_tidy_dir = new std::string(dir);
    struct sigaction sa {};
    sa.sa_handler = tidy_and_exit;
    ::sigfillset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
}

bool fits_command_line(const HelperSpawn& spawn) {
    // MAX_ARG_STRLEN of the kernel: 32 pages, the terminating NUL included.
    constexpr std::size_t kMaxOneArgument = 32 * 4096;
    long arg_max = ::sysconf(_SC_ARG_MAX);
    std::size_t budget = arg_max > 0 ? static_cast<std::size_t>(arg_max) / 4 : 32768;
    std::size_t total = spawn.executable.size() + 1 + sizeof(char*);
    for (const std::string& a : spawn.arguments) {
        if (a.size() + 1 > kMaxOneArgument) {
            return false;
        }
        total += a.size() + 1 + sizeof(char*);
    }
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        total += std::strlen(*e) + 1 + sizeof(char*);
    }
    return total <= budget;
}

Result<std::string> read_standard_input(std::size_t max_bytes) {
    return posix::read_all(STDIN_FILENO, max_bytes);
}

// Scripts run by their own interpreter line here; no program is started through a shell.
std::optional<std::string> program_file(const std::string& /*first_word*/) {
    return std::nullopt;
}

std::string command_interpreter() {
    return {};
}

Result<std::string> own_executable_path() {
    std::string buf(PATH_MAX, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            return fail(posix::error_text(errno));
        }
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
    return fail(posix::error_text(ENAMETOOLONG));
}

namespace {

class PosixHelper final : public HelperProcess {
  public:
    explicit PosixHelper(pid_t pid) : pid_(pid) {}
    void terminate() override {
        if (reaped_) {
            return;
        }
        ::kill(pid_, SIGKILL);
        int status = 0;
        wait_for(pid_, status);
        reaped_ = true;
    }
    bool wait_for_exit(std::chrono::steady_clock::time_point until) override {
        // A helper ends within milliseconds of its last word; polling costs nothing here
        // and, unlike a SIGCHLD wait, touches no signal state the launcher relies on.
        while (!reaped_) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_ || (got < 0 && errno != EINTR)) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

class PosixPipeReader final : public PipeReader {
  public:
    explicit PosixPipeReader(posix::Fd fd) : fd_(std::move(fd)) {}
    Result<std::size_t> read_some(std::span<char> buffer) override {
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return fail(posix::error_text(errno));
            }
        }
    }

  private:
    posix::Fd fd_;
};

}  // namespace

Result<Helper> spawn_helper(const HelperSpawn& spawn) {
    // Everything the child needs is prepared before vfork: between vfork and exec it makes
    // only async-signal-safe calls.
    std::vector<std::string> args{spawn.executable};
    args.insert(args.end(), spawn.arguments.begin(), spawn.arguments.end());
    std::vector<char*> argv = pointer_array(args);
    std::vector<char*> envp = pointer_array(spawn.environment);

    posix::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) {
        return fail(posix::error_text(errno));
    }
    posix::Fd in_read;
    posix::Fd in_write;
    if (!spawn.standard_input.empty()) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return fail(posix::error_text(errno));
        }
        in_read.reset(in[0]);
        in_write.reset(in[1]);
    }
    const int child_stdin = in_read ? in_read.get() : null_fd.get();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return fail(posix::error_text(errno));
    }
    posix::Fd out_read(out[0]);
    posix::Fd out_write(out[1]);
    // Reports a failed exec to the parent; closed by a successful one.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail(posix::error_text(errno));
    }
    posix::Fd report_read(report[0]);
    posix::Fd report_write(report[1]);

    const pid_t pid = start_helper_child(
        HelperChild{argv.data(), envp.data(), child_stdin, out_write.get(), null_fd.get(),
                    report_write.get(), spawn.inherit_stderr, spawn.die_with_parent,
                    spawn.tidy_death ? SIGTERM : SIGKILL, ::getpid()});
    if (pid < 0) {
        return fail(posix::error_text(errno));
    }
    report_write.reset();
    out_write.reset();
    in_read.reset();
    auto process = std::make_unique<PosixHelper>(pid);
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        process->terminate();
        return fail(posix::error_text(child_err));
    }
    // The helper reads its input to the end before it answers. A helper that ended early
    // breaks the pipe (EPIPE: SIGPIPE is ignored); its missing answer tells the rest.
    std::string_view input = spawn.standard_input;
    while (in_write && !input.empty()) {
        ssize_t wrote = ::write(in_write.get(), input.data(), input.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        input.remove_prefix(static_cast<size_t>(wrote));
    }
    in_write.reset();
    return Helper{std::move(process), std::make_unique<PosixPipeReader>(std::move(out_read))};
}

}  // namespace sbx::platform
