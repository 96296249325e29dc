#include "main/run_plan.hpp"

namespace sbx {

const char* const kKernelSwitchVariable = "ORVANE_SANDBOX_KERNEL_CONFINEMENT";

Result<KernelSwitch> parse_kernel_switch(std::optional<std::string_view> value,
                                         bool kernel_platform) {
    if (!kernel_platform) {
        return KernelSwitch::Off;
    }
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
                std::string(*value) + "\"");
}

namespace {

// The proxy would filter the command's network: a policy is there and the network is not
// taken away. A preflight run starts none but says what it would get.
bool would_proxy(const RunFacts& facts) {
    return facts.network_policy && facts.network_access.value_or(true);
}

bool would_deny(const RunFacts& facts) {
    return !facts.network_access.value_or(true);
}

}  // namespace

StartPlan plan_start(const RunFacts& facts) {
    StartPlan plan;
    plan.make_namespaces =
        facts.kernel != KernelSwitch::Off && (would_proxy(facts) || would_deny(facts));
    plan.start_proxy = !facts.preflight && would_proxy(facts);
    plan.namespace_listeners = plan.make_namespaces && plan.start_proxy;
    plan.files_before_answer = plan.start_proxy && facts.strict;
    return plan;
}

std::optional<RunRefusal> refuse_run(const RunFacts& facts, const HostSupport& host) {
    const auto* unavailable = std::get_if<NamespacesUnavailable>(&host);
    if (!unavailable || facts.kernel != KernelSwitch::Require) {
        return std::nullopt;
    }
    return RunRefusal{"Kernel network confinement unavailable: " + unavailable->reason,
                      facts.preflight ? 2 : 1};
}

RunPlan plan_run(const RunFacts& facts, const HostSupport& host, const ProxyOutcome& proxy) {
    RunPlan plan;
    auto say = [&plan](std::string text) {
        plan.notes.push_back({RunNote::To::Stderr, std::move(text)});
    };
    auto debug = [&plan](std::string text) {
        plan.notes.push_back({RunNote::To::Debug, std::move(text)});
    };

    plan.mode =
        facts.network_access.value_or(true) ? core::NetworkMode::Direct : core::NetworkMode::Deny;
    if (const auto* started = std::get_if<ProxyStarted>(&proxy)) {
        debug("network proxy started (http_port=" + std::to_string(started->ports.http_port) +
              ", socks_port=" + std::to_string(started->ports.socks_port) + ")");
        plan.mode = core::NetworkMode::Proxy;
        plan.ports = started->ports;
    } else if (const auto* failed = std::get_if<ProxyFailed>(&proxy)) {
        debug("failed to start network proxy: " + failed->error);
        say("Error: Failed to start network proxy: " + failed->error);
        if (facts.strict) {
            say("sandbox: policy strict enabled; network access disabled");
            debug("policy strict enabled; forcing network mode to deny");
            plan.mode = core::NetworkMode::Deny;
        } else {
            debug("policy strict disabled; falling back to direct network access");
            plan.mode = core::NetworkMode::Direct;
        }
    }
    if (facts.workspace && facts.network_policy && !facts.network_access.value_or(true)) {
        say("sandbox: network policy provided but network_access is false");
        debug("network policy provided while sandbox network_access=false");
    }

    // Kernel confinement wherever the command's network is to be confined, and in a
    // preflight run wherever it would be.
    if (facts.kernel == KernelSwitch::Off && facts.preflight &&
        (would_proxy(facts) || would_deny(facts)) && facts.kernel_platform) {
        say("sandbox: kernel network confinement off; the command's network is confined by its "
            "environment only");
    }
    if (std::holds_alternative<NamespacesNotTried>(host) ||
        (plan.mode == core::NetworkMode::Direct && !facts.preflight)) {
        // A run that ends up Direct (a lenient policy whose proxy failed) ends the namespaces
        // it will not use.
        return plan;
    }
    if (const auto* unavailable = std::get_if<NamespacesUnavailable>(&host)) {
        debug("kernel network confinement unavailable: " + unavailable->reason);
        if (facts.preflight) {
            say("sandbox: kernel network confinement unavailable (" + unavailable->reason +
                "); the command's network is confined by its environment only");
        }
        plan.kernel = KernelUse::Unavailable;
        plan.unavailable = unavailable->reason;
        return plan;
    }
    const std::string how =
        "kernel network namespace (" + std::get<NamespacesMade>(host).tool + ")";
    if (facts.preflight) {
        say("sandbox: network enforcement available: " + how);
    } else {
        debug("network enforcement: " + how);
    }
    plan.kernel = KernelUse::Namespaces;
    return plan;
}

}  // namespace sbx
