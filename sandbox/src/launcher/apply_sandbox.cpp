// The launcher's entry: environment, shims and command log around one command.
#include "launcher/apply_sandbox.hpp"

#include "core/env/environment_block.hpp"
#include "launcher/command_log.hpp"
#include "launcher/deny_shims.hpp"
#include "launcher/host_conventions.hpp"
#include "launcher/search_path.hpp"
#include "launcher/start_command.hpp"
#include "platform/env.hpp"
#include "platform/file_ops.hpp"
#include "platform/launch.hpp"
#include "platform/loopback_port.hpp"
#include "platform/profile.hpp"

namespace sbx::launcher {

// Runs one command under a network mode: builds its environment, installs shims, writes the log's
// start and end lines, and launches it. The two prepare steps may be called ahead of time, and
// run() calls them again itself, so their results sit in members and a repeated call does nothing.
// The file steps share one error slot, which stops later file work and which run() turns into its
// own error. Everything that depends on the mode or ports happens in run(), since only then are
// they known.
CommandLaunch::CommandLaunch(std::string working_directory, std::vector<std::string> words,
                             bool preflight_only)
    : working_directory_(std::move(working_directory)),
      words_(std::move(words)),
      preflight_only_(preflight_only) {}

void CommandLaunch::prepare_environment() {
    if (env_) {
        return;
    }
    const HostConventions& host = native_host();
    env_ = core::parse_environment_entries(platform::own_environment(), host.env);
    core::apply_common_adjustments(*env_, host.env);
}

// Reached from prepare_files() and again from run(). Once a folder is recorded or a step has
// failed, it returns at once, so the first error message is kept.
void CommandLaunch::ensure_shims() {
    if (failure_ || shim_dir_) {
        return;
    }
    const HostConventions& host = native_host();
    Result<std::string> dir = ensure_deny_shims(host);
    if (!dir) {
        failure_ = std::move(dir).error();
        return;
    }
    // Must come before the next line, which moves the path out of dir.
    remove_stale_tool_shims(*dir, host);
    shim_dir_ = std::move(*dir);
}

void CommandLaunch::prepare_files(bool with_shims) {
    if (files_prepared_) {
        return;
    }
    // Set before the work, so a failed attempt is not repeated and the START line is written at
    // most once.
    files_prepared_ = true;
    if (with_shims) {
        ensure_shims();
    }
    if (failure_) {
        return;
    }
    const HostConventions& host = native_host();
    std::optional<std::string> profile = platform::profile_directory();
    if (!profile) {
        failure_ = "Could not determine home directory";
        return;
    }
    log_dir_ = join_path(*profile, kLogDirName, host);
    if (auto made = platform::create_private_directory(log_dir_); !made) {
        failure_ = std::move(made).error();
        return;
    }
    // Failure here ends the launch, whereas a later log write that fails is dropped silently.
    if (auto plain = platform::refuse_link(join_path(log_dir_, kLogFileName, host)); !plain) {
        failure_ = std::move(plain).error();
        return;
    }
    // Kept in a member so that the end line in run() carries the same text as the START line.
    summary_ = command_summary(words_);
    log_command_event("START: " + summary_, log_dir_);
}

Result<std::int32_t> CommandLaunch::run(core::NetworkMode mode,
                                        const std::optional<core::ProxyPorts>& ports,
                                        const KernelConfinement& kernel) {
    const HostConventions& host = native_host();
    const bool shims = mode != core::NetworkMode::Direct;
    // Without ports nothing may reach the disk: this is the one failure of the mode's
    // variables, and they come before the files when the caller prepared none.
    if (mode == core::NetworkMode::Proxy && !ports && !files_prepared_) {
        return fail("Proxy ports missing for network policy");
    }
    prepare_environment();
    prepare_files(shims);
    if (shims) {
        ensure_shims();  // prepared without them: a caller's slip, mended late
    }
    // Past this point env_ is filled and, with shims wanted, shim_dir_ is set, which the
    // dereferences below rely on.
    if (failure_) {
        return fail(*failure_);
    }

    core::ChildEnvironment& env = *env_;
    // Held until the command has ended: while it is, no one else can listen where the
    // command's proxy variables point.
    std::unique_ptr<platform::DeadPort> dead_port;
    switch (mode) {
        case core::NetworkMode::Direct:
            break;
        case core::NetworkMode::Deny: {
            auto held = platform::hold_dead_port();
            if (!held) {
                return fail("cannot hold a loopback port for the dead proxy: " + held.error());
            }
            // Moved to the outer variable because held ends with this case, which would release
            // the port before the command starts.
            dead_port = std::move(*held);
            core::apply_deny_variables(env, host.env, dead_port->port());
            break;
        }
        case core::NetworkMode::Proxy:
            // When the files were prepared by hand, missing ports pass the early check and are
            // reported here.
            if (auto proxied = core::apply_proxy_variables(env, ports, host.env); !proxied) {
                return fail(proxied.error());
            }
            break;
    }
    if (shims) {
        // Without a PATH of its own, the command would find nothing but the shims; the
        // system's default search path is what it would have searched.
        std::optional<std::string> own_path = platform::get_env("PATH");
        if (!own_path) {
            own_path = platform::default_search_path();
        }
        prepend_search_path(env, *shim_dir_, own_path, host);
        if (host.has_pathext) {
            promote_batch_extensions(env, platform::get_env("PATHEXT"));
        }
    }

    // Direct mode runs without isolation even if the caller supplies one.
    const bool kernel_confined =
        kernel.isolation.tool != platform::IsolationTool::None && mode != core::NetworkMode::Direct;
    if (mode != core::NetworkMode::Direct && !kernel.unavailable.empty()) {
        debug_note("sandbox: note - kernel network confinement unavailable (" + kernel.unavailable +
                       "); the command's network is confined by its environment only",
                   log_dir_);
    }
    if (mode == core::NetworkMode::Proxy) {
        if (kernel_confined) {
            debug_note(
                "sandbox: note - network filtering is enforced by the kernel: the command "
                "runs in a network namespace whose only way out is the proxy (" +
                    std::string(platform::isolation_name(kernel.isolation.tool)) + ")",
                log_dir_);
        } else {
            debug_note(host.proxy_note, log_dir_);
        }
    }
    // A preflight run has by now installed the shims and written START, but it gets no SUCCESS or
    // FAILURE line.
    if (preflight_only_) {
        return 0;
    }

    platform::ChildLaunch launch;
    launch.working_directory = working_directory_;
    if (auto prepared = prepare_command(launch, words_); !prepared) {
        return fail(prepared.error());
    }
    // Both forms come from the same env, so every variable change has to be made before this
    // point.
    launch.environment = core::block_entries(env);
    launch.environment_block = core::build_environment_block(env);
    if (kernel_confined) {
        // Under isolation the program is checked first, so an unstartable one is reported with its
        // error number, 2 giving "... failed: 2". words_ must not be empty here.
        if (int err = platform::program_start_error(words_.front()); err != 0) {
            return fail(std::string(host.spawn_function) + " failed: " + std::to_string(err));
        }
        launch.isolation = kernel.isolation;
    }
    Result<std::int32_t, platform::LaunchError> status = platform::run_child(launch);
    // A command that could not be run returns an error and leaves no FAILURE line; the detail goes
    // only to the debug note.
    if (!status) {
        if (!status.error().detail.empty()) {
            debug_note(status.error().detail, log_dir_);
        }
        return fail(std::move(status.error().message));
    }
    // A non-zero exit is still a result, not an error: status 3 logs "(exit code 3)" and returns
    // 3.
    if (*status == 0) {
        log_command_event("SUCCESS: " + summary_, log_dir_);
    } else {
        log_command_event("FAILURE: " + summary_ + " (exit code " + std::to_string(*status) + ")",
                          log_dir_);
    }
    return *status;
}

Result<std::int32_t> apply_sandbox(const std::string& working_directory,
                                   const std::vector<std::string>& words, bool preflight_only,
                                   core::NetworkMode mode,
                                   const std::optional<core::ProxyPorts>& ports,
                                   const KernelConfinement& kernel) {
    // Nothing was prepared by hand, so run() takes every step itself, and Proxy mode without ports
    // fails before any file is touched.
    return CommandLaunch(working_directory, words, preflight_only).run(mode, ports, kernel);
}

}  // namespace sbx::launcher
