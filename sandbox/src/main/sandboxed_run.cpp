#include "main/sandboxed_run.hpp"

#include <memory>
#include <optional>

#include "common/session_id.hpp"
#include "launcher/apply_sandbox.hpp"
#include "main/policy_file.hpp"
#include "network/logging/decision_log.hpp"
#include "network/proxy/proxy_start.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"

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

    // The proxy process is started before anything else, and the work that does not depend on
    // its answer is done while it boots: the two program starts overlap instead of adding up.
    std::optional<net::StartingProxy> starting;
    if (!preflight_only && policy_json && access.value_or(true)) {
        starting.emplace(net::begin_proxy_start(*policy_json, session_id));
    }

    std::optional<std::string> log_path = decision_log_path(*text);
    std::shared_ptr<net::DecisionLog> log;
    if (log_path) {
        log = net::open_decision_log(session_id, log_path);
    }
    const DebugRecords debug_record(debug, log);

    launcher::CommandLaunch launch(working_directory(policy.sandbox), command, preflight_only);
    launch.prepare_environment();
    if (starting && strict) {
        // Proxy mode and the strict fallback (Deny) both need the shims. A lenient policy
        // falls back to Direct, which must not create them, so it waits for the answer.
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

    std::optional<net::ProxyPorts> ports;
    if (mode == net::NetworkMode::Proxy) {
        ports = proxy->ports();
    }
    Result<std::int32_t> status = launch.run(mode, ports);
    int exit_code = 1;
    if (status) {
        exit_code = *status;
    } else {
        platform::write_stderr("Error: Failed to apply sandbox: " + status.error() + "\n");
    }
    return finish_run(std::move(proxy), policy_path, exit_code);
}

}  // namespace sbx
