// A sandboxed run: from the policy file to the exit code.
#include "main/sandboxed_run.hpp"

#include <memory>
#include <optional>

#include "common/session_id.hpp"
#include "launcher/apply_sandbox.hpp"
#include "log/decision_log.hpp"
#include "main/policy_file.hpp"
#include "main/run_plan.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/features.hpp"
#include "platform/fs.hpp"
#include "platform/launch.hpp"
#include "platform/network_namespace.hpp"
#include "platform/process.hpp"
#include "proxy/process/proxy_start.hpp"

namespace sbx {

namespace {

// Debug records go to the decision log, and only under SBX_DEBUG.
class DebugRecords {
  public:
    DebugRecords(bool debug, std::shared_ptr<log::DecisionLog> log)
        : debug_(debug), log_(std::move(log)) {}
    void operator()(std::string_view message) const {
        if (debug_ && log_) {
            log::record_debug(*log_, message);
        }
    }

  private:
    bool debug_;
    std::shared_ptr<log::DecisionLog> log_;
};

bool is_workspace(const SandboxPolicy& policy) {
    return !std::holds_alternative<InsecureNone>(policy);
}

// Ends the proxy, removes the policy file unless debugging, and gives the exit code.
int finish_run(std::unique_ptr<proxy::ProxyProcess> proxy, const std::string& policy_path,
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

HostSupport host_support(const std::optional<platform::NamespaceSupport>& support) {
    if (!support) {
        return NamespacesNotTried{};
    }
    if (support->isolation.tool == platform::IsolationTool::None) {
        return NamespacesUnavailable{support->reason};
    }
    return NamespacesMade{std::string(platform::isolation_name(support->isolation.tool))};
}

// What the run holds between its two phases.
struct PreparedRun {
    std::optional<platform::NamespaceSupport> support;
    std::optional<proxy::StartingProxy> starting;
    DebugRecords debug_record{false, nullptr};
    std::optional<launcher::CommandLaunch> launch;
};

// Phase one, up to the proxy's answer. The namespaces are made first, with the proxy's
// listeners inside when it will serve them, so that the proxy is started with them; making
// them is also the test of whether they can be made. The proxy process is started before
// anything else that can wait, and the work that does not depend on its answer is done while
// it boots: the two program starts overlap instead of adding up. A refusal ends the run
// before anything is started.
std::optional<RunRefusal> prepare_run(PreparedRun& run, const RunFacts& facts,
                                      const PolicyFile& policy, const std::string& policy_text,
                                      const std::string& session_id,
                                      const std::vector<std::string>& command) {
    const StartPlan start = plan_start(facts);
    if (start.make_namespaces) {
        run.support = platform::prepare_network_namespace(start.namespace_listeners);
        if (!run.support->applicable) {
            run.support.reset();
        }
    }
    if (auto refusal = refuse_run(facts, host_support(run.support))) {
        return refusal;
    }
    if (start.start_proxy) {
        proxy::NamespaceListeners listeners;
        const bool inside = run.support && run.support->isolation.stage;
        if (inside) {
            listeners = {run.support->isolation.stage->socks_listener(),
                         run.support->isolation.stage->http_listener()};
        }
        run.starting.emplace(
            proxy::begin_proxy_start(*network_policy_json(policy), session_id, listeners));
        if (inside) {
            // The proxy holds its own copies; a proxy that failed to start serves none.
            run.support->isolation.stage->close_listeners();
        }
    }

    std::shared_ptr<log::DecisionLog> log;
    if (std::optional<std::string> log_path = decision_log_path(policy_text)) {
        log = log::open_decision_log(session_id, log_path);
    }
    run.debug_record = DebugRecords(platform::has_env("SBX_DEBUG"), std::move(log));

    run.launch.emplace(working_directory(policy.sandbox), command, facts.preflight);
    run.launch->prepare_environment();
    if (start.files_before_answer) {
        run.launch->prepare_files(true);
    }
    return std::nullopt;
}

// Phase two: the proxy's answer, the plan made of it, and the command.
int launch_run(PreparedRun& run, const RunFacts& facts, const std::string& policy_path) {
    ProxyOutcome outcome = ProxyNotStarted{};
    std::unique_ptr<proxy::ProxyProcess> proxy;
    if (run.starting) {
        auto started = run.starting->wait();
        if (started) {
            proxy = std::move(*started);
            outcome = ProxyStarted{proxy->ports()};
        } else {
            outcome = ProxyFailed{started.error().display()};
        }
    }

    const RunPlan plan = plan_run(facts, host_support(run.support), outcome);
    for (const RunNote& note : plan.notes) {
        if (note.to == RunNote::To::Stderr) {
            platform::write_stderr(note.text + "\n");
        } else {
            run.debug_record(note.text);
        }
    }
    launcher::KernelConfinement kernel;
    if (plan.kernel == KernelUse::Namespaces) {
        kernel.isolation = run.support->isolation;
    } else if (plan.kernel == KernelUse::Unavailable) {
        kernel.unavailable = plan.unavailable;
    }
    // Namespaces the command will not use end here.
    run.support.reset();

    Result<std::int32_t> status = run.launch->run(plan.mode, plan.ports, kernel);
    int exit_code = 1;
    if (status) {
        exit_code = *status;
    } else {
        platform::write_stderr("Error: Failed to apply sandbox: " + status.error() + "\n");
    }
    return finish_run(std::move(proxy), policy_path, exit_code);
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

    const std::string session_id = new_session_id(platform::current_pid());
    const bool kernel_platform = platform::kernel_network_confinement();
    const std::optional<std::string> switch_value = platform::get_env(kKernelSwitchVariable);
    const Result<KernelSwitch> kernel = parse_kernel_switch(switch_value, kernel_platform);
    if (!kernel) {
        platform::write_stderr("Error: " + kernel.error() + "\n");
        return finish_run(nullptr, policy_path, 1);
    }
    const RunFacts facts{
        .workspace = is_workspace(policy.sandbox),
        .network_access = network_access(policy.sandbox),
        .network_policy = network_policy_json(policy).has_value(),
        .strict = policy.network_policy_strict,
        .preflight = preflight_only,
        .kernel = *kernel,
        .kernel_platform = kernel_platform,
    };

    PreparedRun run;
    if (auto refusal = prepare_run(run, facts, policy, *text, session_id, command)) {
        platform::write_stderr("Error: " + refusal->error + "\n");
        return finish_run(nullptr, policy_path, refusal->exit_code);
    }
    return launch_run(run, facts, policy_path);
}

}  // namespace sbx
