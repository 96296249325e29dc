// POSIX side of platform/launch.hpp: starting the command and helper processes.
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

#include "platform/posix/error.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/netns.hpp"
#include "platform/posix/read_all.hpp"
#include "platform/posix/wait.hpp"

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
    pid_t parent;
    // Descriptors the helper gets as 3, 4, ...: copies numbered above every target.
    const int* passed;
    int passed_count;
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
    if (c.die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != c.parent)) {
        ::_exit(127);
    }
    if (::dup2(c.stdin_fd, 0) < 0 || ::dup2(c.stdout_fd, 1) < 0 ||
        (!c.inherit_stderr && ::dup2(c.null_fd, 2) < 0)) {
        err = errno;
    } else {
        for (int i = 0; i < c.passed_count && err == 0; ++i) {
            if (::dup2(c.passed[i], 3 + i) < 0) {
                err = errno;
            }
        }
        ::close_range(3 + static_cast<unsigned>(c.passed_count), ~0U, CLOSE_RANGE_CLOEXEC);
    }
    if (err == 0) {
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

// posix_spawnp's result: 0 with pid set, or the errno.
int spawn_command(const std::string& working_directory, char* const* argv, char* const* envp,
                  pid_t& pid) {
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
        return EINVAL;
    }
    FileActions actions;
    // Only the standard descriptors reach the command, whatever this process inherited.
    int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    }
    if (rc != 0) {
        return rc;
    }
    // posix_spawnp searches the PATH of this process, not the child's.
    return ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv, envp);
}

LaunchError spawn_error(const ChildLaunch& launch, int rc) {
    std::string detail = "posix_spawn failed: " + std::to_string(rc) + " (" +
                         posix::plain_error_text(rc) + ") | cwd=" + launch.working_directory +
                         " | cmd=" + launch.command_line +
                         " | env_entries=" + std::to_string(launch.environment.size());
    return LaunchError{"posix_spawn failed: " + std::to_string(rc), std::move(detail)};
}

}  // namespace

namespace {

// Far beyond any command line and environment the system would start a program with.
constexpr std::uint32_t kMaxStageLaunch = 64U << 20;

std::optional<posix::StageLaunch> read_stage_launch(int control) {
    std::uint32_t size = 0;
    if (!posix::read_exact(control, &size, sizeof size) || size > kMaxStageLaunch) {
        return std::nullopt;
    }
    std::string body(size, '\0');
    if (size > 0 && !posix::read_exact(control, body.data(), size)) {
        return std::nullopt;
    }
    return posix::decode_stage_launch(body);
}

int exit_code_of(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

namespace posix {

void serve_stage(int control) {
    std::optional<StageLaunch> launch = read_stage_launch(control);
    if (!launch) {
        ::_exit(127);  // the run ended, or chose not to run the command here
    }
    std::vector<char*> argv = pointer_array(launch->argv);
    std::vector<char*> envp = pointer_array(launch->envp);
    // Started as an environment-only run starts it, so that it starts (and fails to) alike.
    pid_t command = 0;
    StageStarted started;
    if (int rc = spawn_command(launch->working_directory, argv.data(), envp.data(), command);
        rc != 0) {
        started = {2, rc};
    }
    write_all(control, &started, sizeof started);
    if (started.step >= 0) {
        ::_exit(127);
    }
    // Interrupts that reach us now go on to the command (the handler is the run's, copied).
    g_command.store(command);
    if (int sig = g_pending_interrupt.exchange(0); sig != 0) {
        ::kill(command, sig);
    }
    // As the namespaces' init we inherit every orphan of the command; they are reaped as
    // they end, and the command's own end is ours.
    for (;;) {
        siginfo_t ended{};
        if (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            ::_exit(127);
        }
        if (ended.si_pid == command) {
            g_command.store(0);
        }
        int status = 0;
        wait_for(ended.si_pid, status);
        if (ended.si_pid == command) {
            ::_exit(exit_code_of(status));
        }
    }
}

}  // namespace posix

namespace {

// Hands the command to the stage waiting in its namespaces; the stage's pid once the command
// runs.
Result<pid_t, LaunchError> start_in_stage(const ChildLaunch& launch, posix::PosixStage& stage) {
    posix::StageLaunch message{launch.working_directory, launch.words, launch.environment};
    const std::string bytes = posix::encode_stage_launch(message);
    posix::StageStarted started{2, EPIPE};
    if (posix::write_all(stage.control(), bytes.data(), bytes.size()) &&
        !posix::read_exact(stage.control(), &started, sizeof started)) {
        started = {2, EPIPE};
    }
    if (started.step >= 0) {
        return fail(spawn_error(launch, started.error));
    }
    const pid_t pid = stage.pid();
    stage.release();
    return pid;
}

}  // namespace

Result<std::int32_t, LaunchError> run_child(const ChildLaunch& launch) {
    pid_t pid = 0;
    if (launch.isolation.tool == IsolationTool::None || !launch.isolation.stage) {
        std::vector<char*> argv = pointer_array(launch.words);
        std::vector<char*> envp = pointer_array(launch.environment);
        if (int rc = spawn_command(launch.working_directory, argv.data(), envp.data(), pid);
            rc != 0) {
            return fail(spawn_error(launch, rc));
        }
    } else {
        // The stage is the only kind a NamespaceStage is on this side.
        auto& stage = static_cast<posix::PosixStage&>(*launch.isolation.stage);
        auto started = start_in_stage(launch, stage);
        if (!started) {
            return fail(std::move(started).error());
        }
        pid = *started;
    }
    // Interrupts go to the stage, which sends them on to the command.
    g_command.store(pid);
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
    if (int err = waited != 0 ? errno : posix::wait_for(pid, status); err != 0) {
        return fail(LaunchError{"waitpid failed: " + std::to_string(err), {}});
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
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
        posix::wait_for(pid_, status);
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

    // Copies numbered above 3 + their count, so that placing one cannot overwrite another.
    std::vector<posix::Fd> passed_copies;
    std::vector<int> passed;
    for (int fd : spawn.passed_descriptors) {
        const int above = 3 + static_cast<int>(spawn.passed_descriptors.size());
        passed_copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, above));
        if (!passed_copies.back()) {
            return fail(posix::error_text(errno));
        }
        passed.push_back(passed_copies.back().get());
    }
    const pid_t pid = start_helper_child(
        HelperChild{argv.data(), envp.data(), child_stdin, out_write.get(), null_fd.get(),
                    report_write.get(), spawn.inherit_stderr, spawn.die_with_parent, ::getpid(),
                    passed.data(), static_cast<int>(passed.size())});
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
