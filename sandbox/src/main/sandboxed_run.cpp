// A sandboxed run: from the policy file to the exit code.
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

// Kernel confinement is a layer on top of the environment's: ORVANE_SANDBOX_KERNEL_CONFINEMENT
// says whether a run may go without it.
enum class KernelSwitch {
    Auto,     // used where it can be made, else environment only (said under SBX_DEBUG)
    Require,  // a Deny or Proxy run fails before its command starts where it cannot be made
    Off,      // environment only
};

const char* const kKernelSwitchVariable = "ORVANE_SANDBOX_KERNEL_CONFINEMENT";

// Error: the text after "Error: ".
Result<KernelSwitch> kernel_switch() {
    if (!platform::kernel_network_confinement()) {
        return KernelSwitch::Off;  // Windows: the variable means nothing there
    }
    const std::optional<std::string> value = platform::get_env(kKernelSwitchVariable);
    if (!value || value->empty() || *value == "auto") {
        return KernelSwitch::Auto;
    }
    if (*value == "require") {
        return KernelSwitch::Require;
    }
    if (*value == "off") {
        return KernelSwitch::Off;
    }
    return fail(std::string(kKernelSwitchVariable) + " must be auto, require or off, not \"" +
                *value + "\"");
}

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

    const Result<KernelSwitch> kernel_wanted = kernel_switch();
    if (!kernel_wanted) {
        platform::write_stderr("Error: " + kernel_wanted.error() + "\n");
        return finish_run(nullptr, policy_path, 1);
    }

    const bool would_proxy = policy_json && access.value_or(true);
    const bool would_deny = !access.value_or(true);
    // The namespaces are made first, with the proxy's listeners inside when it will serve
    // them, so that the proxy is started with them; making them is also the test of whether
    // they can be made.
    std::optional<platform::NamespaceSupport> support;
    if (*kernel_wanted != KernelSwitch::Off && (would_proxy || would_deny)) {
        support = platform::prepare_network_namespace(would_proxy && !preflight_only);
        if (!support->applicable) {
            support.reset();
        }
    }
    const bool kernel_unavailable =
        support && support->isolation.tool == platform::IsolationTool::None;
    if (kernel_unavailable && *kernel_wanted == KernelSwitch::Require) {
        platform::write_stderr("Error: Kernel network confinement unavailable: " + support->reason +
                               "\n");
        return finish_run(nullptr, policy_path, preflight_only ? 2 : 1);
    }
    // The proxy process is started before anything else that can wait, and the work that does
    // not depend on its answer is done while it boots: the two program starts overlap instead
    // of adding up.
    std::optional<net::StartingProxy> starting;
    if (!preflight_only && would_proxy) {
        net::NamespaceListeners listeners;
        if (support && support->isolation.stage) {
            listeners = {support->isolation.stage->socks_listener(),
                         support->isolation.stage->http_listener()};
        }
        starting.emplace(net::begin_proxy_start(*policy_json, session_id, listeners));
        if (support && support->isolation.stage) {
            // The proxy holds its own copies; a proxy that failed to start serves none.
            support->isolation.stage->close_listeners();
        }
    }

    std::optional<std::string> log_path = decision_log_path(*text);
    std::shared_ptr<net::DecisionLog> log;
    if (log_path) {
        log = net::open_decision_log(session_id, log_path);
    }
    const DebugRecords debug_record(debug, log);

    launcher::CommandLaunch launch(working_directory(policy.sandbox), command, preflight_only);
    launch.prepare_environment();
    // Proxy mode and the strict fallback (Deny) both need the shims and reach the START line.
    // A lenient policy falls back to Direct, which must not create the shims, so it waits for
    // the answer.
    if (starting && strict) {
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
    if (*kernel_wanted == KernelSwitch::Off && preflight_only && (would_proxy || would_deny) &&
        platform::kernel_network_confinement()) {
        platform::write_stderr(
            "sandbox: kernel network confinement off; the command's network is confined by its "
            "environment only\n");
    }
    if (support && (mode != net::NetworkMode::Direct || preflight_only)) {
        if (kernel_unavailable) {
            debug_record("kernel network confinement unavailable: " + support->reason);
            if (preflight_only) {
                platform::write_stderr("sandbox: kernel network confinement unavailable (" +
                                       support->reason +
                                       "); the command's network is confined by its environment "
                                       "only\n");
            }
            kernel.unavailable = support->reason;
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
        }
    }
    // A run that ends up Direct (a lenient policy whose proxy failed) ends the namespaces it
    // will not use.
    support.reset();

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
