// What a sandboxed run does, decided apart from doing it: pure functions of the policy, of
// what the host offers and of how the proxy start ended. sandboxed_run.cpp applies them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "core/env/child_environment.hpp"

namespace sbx {

// Kernel confinement is a layer on top of the environment's: ORVANE_SANDBOX_KERNEL_CONFINEMENT
// says whether a run may go without it.
enum class KernelSwitch {
    Auto,     // used where it can be made, else environment only (said under SBX_DEBUG)
    Require,  // a Deny or Proxy run fails before its command starts where it cannot be made
    Off,      // environment only
};

extern const char* const kKernelSwitchVariable;

// The switch from the variable's value (none when unset). kernel_platform: the platform can
// confine by the kernel at all; where it cannot (Windows) the variable means nothing.
// Error: the text after "Error: ".
Result<KernelSwitch> parse_kernel_switch(std::optional<std::string_view> value,
                                         bool kernel_platform);

// What the policy file and the command line say, and the one fact of the platform known
// before anything is tried.
struct RunFacts {
    bool workspace = false;              // not insecure_none
    std::optional<bool> network_access;  // none for insecure_none
    bool network_policy = false;         // a network policy is present
    bool strict = true;                  // networkPolicyStrict
    bool preflight = false;              // --preflight-only
    KernelSwitch kernel = KernelSwitch::Auto;
    bool kernel_platform = false;  // kernel confinement exists here (Linux)
};

// The first step, before anything can wait.
struct StartPlan {
    // Make the namespaces now: making them is also the test of whether they can be made.
    bool make_namespaces = false;
    // ... with the proxy's two listeners bound inside, for the proxy to be started with.
    bool namespace_listeners = false;
    bool start_proxy = false;
    // The shims and the START line while the proxy boots: both outcomes of the start need
    // them (Proxy, or the strict fallback Deny). A lenient run may fall back to Direct, which
    // must not create the shims, so it waits for the answer.
    bool files_before_answer = false;
};

StartPlan plan_start(const RunFacts& facts);

// What making the namespaces showed.
struct NamespacesNotTried {};  // not wanted, or not applicable on this platform
struct NamespacesUnavailable {
    std::string reason;
};
struct NamespacesMade {
    std::string tool;  // the isolation's name, for the messages ("unshare")
};
using HostSupport = std::variant<NamespacesNotTried, NamespacesUnavailable, NamespacesMade>;

// A run that ends before its command starts.
struct RunRefusal {
    std::string error;  // after "Error: "
    int exit_code = 1;
};

// The refusal of a run that requires kernel confinement the host cannot give; none otherwise.
std::optional<RunRefusal> refuse_run(const RunFacts& facts, const HostSupport& host);

// How the proxy start ended.
struct ProxyNotStarted {};
struct ProxyStarted {
    core::ProxyPorts ports;
};
struct ProxyFailed {
    std::string error;  // the ProxyError's display text
};
using ProxyOutcome = std::variant<ProxyNotStarted, ProxyStarted, ProxyFailed>;

// A line for standard error (without its line feed) or a debug record, in the order said.
struct RunNote {
    enum class To { Stderr, Debug };
    To to = To::Stderr;
    std::string text;

    friend bool operator==(const RunNote&, const RunNote&) = default;
};

// What the command gets from the kernel.
enum class KernelUse {
    None,         // no namespace: the run ends those it made
    Unavailable,  // wanted but not to be had: environment only, for `unavailable`
    Namespaces,   // the namespaces made at the start
};

struct RunPlan {
    std::vector<RunNote> notes;
    core::NetworkMode mode = core::NetworkMode::Direct;
    std::optional<core::ProxyPorts> ports;  // Proxy mode only
    KernelUse kernel = KernelUse::None;
    std::string unavailable;  // KernelUse::Unavailable: why
};

// Everything after the proxy start: the mode, the fallbacks, the kernel confinement and what
// is said about them. Called only for a run refuse_run lets go on.
RunPlan plan_run(const RunFacts& facts, const HostSupport& host, const ProxyOutcome& proxy);

}  // namespace sbx
