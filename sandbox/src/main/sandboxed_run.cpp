#include "main/sandboxed_run.hpp"

#include <memory>
#include <optional>

#include "common/session_id.hpp"
#include "launcher/apply_sandbox.hpp"
#include "log/decision_log.hpp"
#include "main/policy_file.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/features.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/network_namespace.hpp"
#include "platform/process.hpp"
#include "proxy/proxy_start.hpp"

namespace sbx {

namespace {

// Debug records go to the decision log, and only under SBX_DEBUG.
class DebugRecords {
  public:
    DebugRecords(bool debug, std::shared_ptr<net::DecisionLog> log)
        : debug_(debug), log_(std::move(log)) {}
    void operator()(std::string_view message) const {
        if (debug_ && log_) {
            net::record_debug(*log_, message);
        }
    }

  private:
    bool debug_;
    std::shared_ptr<net::DecisionLog> log_;
};

bool is_workspace(const SandboxPolicy& policy) {
    return !std::holds_alternative<InsecureNone>(policy);
}

// Ends the proxy, removes the policy file unless debugging, and gives the exit code.
int finish_run(std::unique_ptr<net::ProxyProcess> proxy, const std::string& policy_path,
               int exit_code) {
    if (proxy) {
        proxy->terminate();
    }
    if (!platform::has_env("SBX_DEBUG")) {
        // The exit code stays the command's; a policy left behind is still worth a word.
        if (auto removed = platform::remove_file(policy_path); !removed) {
            platform::write_stderr("sandbox: failed to delete policy file " + policy_path + ": " +
                                   removed.error() + "\n");
        }
    }
    return exit_code;
}

// The private directory of the proxy's Unix sockets, removed with its sockets when the run
// ends.
class SocketDirectory {
  public:
    SocketDirectory() = default;
    SocketDirectory(const SocketDirectory&) = delete;
    SocketDirectory& operator=(const SocketDirectory&) = delete;
    ~SocketDirectory() {
        if (!dir_.empty()) {
            platform::remove_socket_directory(dir_, {sockets_.http, sockets_.socks});
        }
    }
    // Empty sockets and the reason when the directory cannot be made.
    std::string create() {
        auto made = platform::create_private_temp_directory("orvane-sbx-");
        if (!made) {
            return "socket directory: " + made.error();
        }
        dir_ = *made;
        sockets_ = {dir_ + "/http.sock", dir_ + "/socks.sock"};
        return {};
    }
    const net::ProxySockets& sockets() const { return sockets_; }

  private:
    std::string dir_;
    net::ProxySockets sockets_;
};

}  // namespace

int run_sandboxed(const std::string& policy_path, const std::vector<std::string>& command,
                  bool preflight_only) {
    Result<std::string, PolicyFileError> text = read_policy_text(policy_path);
    if (!text) {
        platform::write_stderr("Error: Failed to read policy file " + policy_path + ": " +
                               text.error().message + "\n");
        return 1;
    }
    Result<PolicyFile, PolicyFileError> file = parse_policy_file(*text);
    if (!file) {
        platform::write_stderr("Error: Failed to parse policy file: " + file.error().message +
                               "\n");
        return 1;
    }
    const PolicyFile& policy = *file;
    // From here every path ends in finish_run; an interrupt goes to the command instead of
    // cutting the run short.
    platform::hold_interrupts_for_child();

    const std::optional<std::string> policy_json = network_policy_json(policy);
    const bool strict = policy.network_policy_strict;
    const std::optional<bool> access = network_access(policy.sandbox);
    const bool debug = platform::has_env("SBX_DEBUG");
    const std::string session_id = new_session_id(platform::current_pid());

    const bool would_proxy = policy_json && access.value_or(true);
    // Asked before the proxy starts: a proxy for a command in a namespace of its own also
    // listens on Unix sockets and skips the lookups that only a confined command cannot make.
    std::optional<platform::NamespaceSupport> support;
    if (platform::kernel_network_confinement() && (would_proxy || !access.value_or(true))) {
        support = platform::probe_network_namespace();
    }
    // Declared before the proxy, so that the proxy has ended when its sockets are removed.
    SocketDirectory socket_dir;
    // The proxy process is started before anything else that can wait, and the work that does
    // not depend on its answer is done while it boots: the two program starts overlap instead
    // of adding up.
    std::optional<net::StartingProxy> starting;
    if (!preflight_only && would_proxy) {
        if (support && support->isolation.tool != platform::IsolationTool::None) {
            if (std::string problem = socket_dir.create(); !problem.empty()) {
                support->isolation = {};
                support->reason = std::move(problem);
            }
        }
        starting.emplace(net::begin_proxy_start(*policy_json, session_id, socket_dir.sockets()));
    }

    std::optional<std::string> log_path = decision_log_path(*text);
    std::shared_ptr<net::DecisionLog> log;
    if (log_path) {
        log = net::open_decision_log(session_id, log_path);
    }
    const DebugRecords debug_record(debug, log);

    launcher::CommandLaunch launch(working_directory(policy.sandbox), command, preflight_only);
    launch.prepare_environment();
    // Proxy mode and the strict fallback (Deny) both need the shims and reach the START line,
    // unless a strict run ends for want of kernel confinement. A lenient policy falls back to
    // Direct, which must not create the shims, so it waits for the answer.
    const bool ends_unconfined =
        support && support->isolation.tool == platform::IsolationTool::None;
    if (starting && strict && !ends_unconfined) {
        launch.prepare_files(true);
    }

    net::NetworkMode mode =
        access.value_or(true) ? net::NetworkMode::Direct : net::NetworkMode::Deny;
    std::unique_ptr<net::ProxyProcess> proxy;
    if (starting) {
        auto started = starting->wait();
        if (started) {
            proxy = std::move(*started);
            net::ProxyPorts ports = proxy->ports();
            debug_record("network proxy started (http_port=" + std::to_string(ports.http_port) +
                         ", socks_port=" + std::to_string(ports.socks_port) + ")");
            mode = net::NetworkMode::Proxy;
        } else {
            const std::string e = started.error().display();
            debug_record("failed to start network proxy: " + e);
            platform::write_stderr("Error: Failed to start network proxy: " + e + "\n");
            if (strict) {
                platform::write_stderr("sandbox: policy strict enabled; network access disabled\n");
                debug_record("policy strict enabled; forcing network mode to deny");
                mode = net::NetworkMode::Deny;
            } else {
                debug_record("policy strict disabled; falling back to direct network access");
                mode = net::NetworkMode::Direct;
            }
        }
    }
    if (is_workspace(policy.sandbox) && policy_json && !access.value_or(true)) {
        platform::write_stderr("sandbox: network policy provided but network_access is false\n");
        debug_record("network policy provided while sandbox network_access=false");
    }

    // Kernel confinement wherever the command's network is to be confined, and in a
    // preflight run wherever it would be.
    launcher::KernelConfinement kernel;
    if (support && (mode != net::NetworkMode::Direct || preflight_only)) {
        if (support->isolation.tool == platform::IsolationTool::None) {
            debug_record("kernel network confinement unavailable: " + support->reason);
            if (strict) {
                platform::write_stderr(
                    "Error: Kernel network confinement unavailable: " + support->reason + "\n");
                return finish_run(std::move(proxy), policy_path, preflight_only ? 2 : 1);
            }
            platform::write_stderr("sandbox: kernel network confinement unavailable (" +
                                   support->reason +
                                   "); the command's network is confined by its environment "
                                   "only\n");
        } else {
            const std::string how = "kernel network namespace (" +
                                    std::string(platform::isolation_name(support->isolation.tool)) +
                                    ")";
            if (preflight_only) {
                platform::write_stderr("sandbox: network enforcement available: " + how + "\n");
            } else {
                debug_record("network enforcement: " + how);
            }
            kernel.isolation = support->isolation;
            kernel.http_socket = socket_dir.sockets().http;
            kernel.socks_socket = socket_dir.sockets().socks;
        }
    }

    std::optional<net::ProxyPorts> ports;
    if (mode == net::NetworkMode::Proxy) {
        ports = proxy->ports();
    }
    Result<std::int32_t> status = launch.run(mode, ports, kernel);
    int exit_code = 1;
    if (status) {
        exit_code = *status;
    } else {
        platform::write_stderr("Error: Failed to apply sandbox: " + status.error() + "\n");
    }
    return finish_run(std::move(proxy), policy_path, exit_code);
}

}  // namespace sbx
