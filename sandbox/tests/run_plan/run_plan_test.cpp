/*
 * Checks the decisions of a sandboxed run without starting a proxy or making a namespace. One test
 * covers how the kernel switch variable is read. The other takes plan_start, refuse_run and
 * plan_run in that order through trace(), which hands each step the outcome that a simulated host
 * and proxy would give. trace() writes the result as text lines, so a table row reads as facts,
 * host answer, proxy answer and expected lines. Those are compared in order, so a note that moves,
 * repeats or goes missing fails its row.
 */
#include "main/run_plan.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sbx {
namespace {

// An accepted value must match exactly, with no trimming and no folding of case. Unset and empty
// both mean Auto.
TEST(KernelSwitch, ReadsTheVariable) {
    struct Case {
        const char* label;
        std::optional<std::string_view> value;
        // When false, the value is not judged at all: "bogus" gives Off, not an error.
        bool kernel_platform;
        std::optional<KernelSwitch> want;  // none: refused
    } cases[] = {
        {"unset", std::nullopt, true, KernelSwitch::Auto},
        {"empty", "", true, KernelSwitch::Auto},
        {"auto", "auto", true, KernelSwitch::Auto},
        {"require", "require", true, KernelSwitch::Require},
        {"off", "off", true, KernelSwitch::Off},
        {"case matters", "Require", true, std::nullopt},
        {"no trimming", " off", true, std::nullopt},
        {"a prefix is not a value", "requires", true, std::nullopt},
        {"Windows ignores require", "require", false, KernelSwitch::Off},
        {"Windows ignores nonsense", "bogus", false, KernelSwitch::Off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Result<KernelSwitch> got = parse_kernel_switch(c.value, c.kernel_platform);
        // ASSERT, because the branches below read the value or the error according to c.want, and
        // only one of them is there.
        ASSERT_EQ(got.ok(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        } else {
            // The message quotes the value untouched, so " off" shows its leading space. Reading
            // *c.value is sound because each refused row sets a value; an unset variable is Auto.
            EXPECT_EQ(got.error(),
                      "ORVANE_SANDBOX_KERNEL_CONFINEMENT must be auto, require or "
                      "off, not \"" +
                          std::string(*c.value) + "\"");
        }
    }
}

// What the host would answer when asked; the run asks only what its plan says.
enum class Host { NotApplicable, Unavailable, Made };
// How the proxy start ends, if the plan asks for one; in rows without a proxy it has no effect.
enum class Start { Succeeds, Fails };

// The same numbers are spelled out in kStarted, so change both together.
const core::ProxyPorts kPorts{4101, 4102};

// The run as sandboxed_run.cpp takes it, written out as lines: the start plan, then the
// refusal or the plan after the proxy's answer and its notes in order.
std::vector<std::string> trace(const RunFacts& facts, Host host_answer, Start start_answer) {
    std::vector<std::string> out;
    const StartPlan start = plan_start(facts);
    // Only the steps that are wanted are named, in this fixed order, so a run that prepares
    // nothing gives a bare "start:".
    std::string line = "start:";
    line += start.make_namespaces ? " namespaces" : "";
    line += start.namespace_listeners ? " listeners" : "";
    line += start.start_proxy ? " proxy" : "";
    line += start.files_before_answer ? " files" : "";
    out.push_back(line);

    // NamespacesNotTried stands both for a plan that wants no namespaces and for
    // Host::NotApplicable. That is why the row "require, Direct" is not refused although its host
    // would answer Unavailable: the question is never put.
    HostSupport host = NamespacesNotTried{};
    if (start.make_namespaces && host_answer == Host::Unavailable) {
        host = NamespacesUnavailable{"user namespaces disabled"};
    } else if (start.make_namespaces && host_answer == Host::Made) {
        host = NamespacesMade{"unshare"};
    }
    // Comes before any proxy outcome exists, so a refused run ends after two lines, even when its
    // start plan names the proxy.
    if (auto refusal = refuse_run(facts, host)) {
        out.push_back("refused " + std::to_string(refusal->exit_code) + ": " + refusal->error);
        return out;
    }
    ProxyOutcome proxy = ProxyNotStarted{};
    if (start.start_proxy) {
        // Both arms name ProxyOutcome so that the conditional has a single type. The failure text
        // turns up again in kFailedDbg and kFailedErr.
        proxy = start_answer == Start::Succeeds
                    ? ProxyOutcome{ProxyStarted{kPorts}}
                    : ProxyOutcome{ProxyFailed{"proxy startup failed: proxy startup timeout"}};
    }
    const RunPlan plan = plan_run(facts, host, proxy);
    // Whatever is neither Proxy nor Deny is written as Direct, so a new network mode needs its own
    // arm here or the table would mistake it for Direct.
    const char* mode = plan.mode == core::NetworkMode::Proxy  ? "Proxy"
                       : plan.mode == core::NetworkMode::Deny ? "Deny"
                                                              : "Direct";
    line = std::string("mode ") + mode;
    if (plan.ports) {
        // The line says only " ports", so the numbers are compared here. It has to be EXPECT:
        // ASSERT returns without a value, which a function returning a vector cannot do.
        EXPECT_EQ(*plan.ports, kPorts);
        line += " ports";
    }
    // The third case adds nothing to the line. It covers the switch being off, a Direct run and a
    // host where namespaces do not apply.
    line += plan.kernel == KernelUse::Namespaces    ? " kernel namespaces"
            : plan.kernel == KernelUse::Unavailable ? " kernel unavailable: " + plan.unavailable
                                                    : "";
    out.push_back(line);
    // The target becomes a prefix, so a note sent to the wrong place fails its row just as a wrong
    // text does.
    for (const RunNote& note : plan.notes) {
        out.push_back((note.to == RunNote::To::Stderr ? "err " : "dbg ") + note.text);
    }
    return out;
}

// The values fill RunFacts by position. Neighbours such as policy, strict and preflight are all
// bool here, so swapping two of its fields would still compile and quietly change what the rows
// mean. The defaults describe a run confined by its environment only.
RunFacts facts(bool workspace, std::optional<bool> access, bool policy, bool strict, bool preflight,
               KernelSwitch kernel = KernelSwitch::Off, bool kernel_platform = false) {
    return {workspace, access, policy, strict, preflight, kernel, kernel_platform};
}

// These expected notes include the "dbg " or "err " that trace() puts in front.
const char* const kStarted = "dbg network proxy started (http_port=4101, socks_port=4102)";
// A failed start is reported twice, first in debug and then on stderr, with different wording
// around the same error text.
const char* const kFailedDbg =
    "dbg failed to start network proxy: proxy startup failed: proxy startup timeout";
const char* const kFailedErr =
    "err Error: Failed to start network proxy: proxy startup failed: proxy startup timeout";
// Under a strict policy the fallback to Deny follows the two failure notes, here with stderr
// first.
const char* const kStrictErr = "err sandbox: policy strict enabled; network access disabled";
const char* const kStrictDbg = "dbg policy strict enabled; forcing network mode to deny";
// The lenient fallback has no stderr note of its own; there the user sees only kFailedErr.
const char* const kLenientDbg = "dbg policy strict disabled; falling back to direct network access";
// Given when a workspace has network access off but a policy is present, in a preflight as well as
// in a run.
const char* const kWarnErr = "err sandbox: network policy provided but network_access is false";
const char* const kWarnDbg = "dbg network policy provided while sandbox network_access=false";
// "unshare" is the text trace() puts in NamespacesMade, not something found on the host.
const char* const kEnforcedDbg = "dbg network enforcement: kernel network namespace (unshare)";
// The preflight's counterpart of kEnforcedDbg: a preflight reports on stderr what is available, a
// run notes in debug what it enforces.
const char* const kAvailableErr =
    "err sandbox: network enforcement available: kernel network namespace (unshare)";
// A run whose host lacks namespaces gives this note alone; a preflight adds kUnavailableErr after
// it.
const char* const kUnavailableDbg =
    "dbg kernel network confinement unavailable: user namespaces disabled";
const char* const kUnavailableErr =
    "err sandbox: kernel network confinement unavailable (user namespaces disabled); the "
    "command's network is confined by its environment only";
// Expected only from a preflight, on a platform with kernel confinement, when the mode is not
// Direct. An actual run with the switch off stays silent.
const char* const kOffErr =
    "err sandbox: kernel network confinement off; the command's network is confined by its "
    "environment only";
// Has no prefix because a refusal is not a note; the rows put "refused 1: " in front for a run and
// "refused 2: " for a preflight.
const char* const kRefused = "Kernel network confinement unavailable: user namespaces disabled";

// The mode follows from access and policy. Access false gives Deny, with or without a policy;
// otherwise no policy gives Direct, and a policy gives Proxy if the proxy starts. If it fails,
// strict turns that into Deny and lenient into Direct. A preflight starts no proxy, so its mode is
// Direct where a run would try for Proxy.
TEST(RunPlan, ModesFallbacksAndKernelConfinement) {
    using K = KernelSwitch;
    // Names for the bool arguments of facts(), so that a row can be read without counting
    // positions; run is simply "not a preflight".
    const bool strict = true;
    const bool lenient = false;
    const bool preflight = true;
    const bool run = false;
    struct Case {
        const char* label;
        RunFacts facts;
        // Many rows say Made although their plan wants no namespaces. This shows that an able host
        // changes nothing unless the plan asks it.
        Host host;
        Start start;
        // "files" goes with a proxy under a strict policy only; lenient rows have "proxy" without
        // it. "listeners" needs both namespaces and a proxy, so Deny and preflight rows show
        // "namespaces" alone. As an example, Auto with a strict policy, Made and Fails starts all
        // four, then ends as "mode Deny kernel namespaces" with two failure notes, two strict
        // notes and kEnforcedDbg. With a lenient policy the mode is Direct and the kernel part
        // disappears.
        std::vector<std::string> want;
    } cases[] = {
        // The network mode, environment only (Windows, or the switch off).
        {"insecure_none, no policy",
         facts(false, std::nullopt, false, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"insecure_none, no policy, preflight",
         facts(false, std::nullopt, false, strict, preflight),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"insecure_none, policy, proxy starts",
         facts(false, std::nullopt, true, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start: proxy files", "mode Proxy ports", kStarted}},
        {"insecure_none, policy, proxy fails, strict",
         facts(false, std::nullopt, true, strict, run),
         Host::Made,
         Start::Fails,
         {"start: proxy files", "mode Deny", kFailedDbg, kFailedErr, kStrictErr, kStrictDbg}},
        {"insecure_none, policy, proxy fails, lenient",
         facts(false, std::nullopt, true, lenient, run),
         Host::Made,
         Start::Fails,
         {"start: proxy", "mode Direct", kFailedDbg, kFailedErr, kLenientDbg}},
        {"insecure_none, policy, preflight starts no proxy",
         facts(false, std::nullopt, true, strict, preflight),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"workspace, access, no policy",
         facts(true, true, false, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"workspace, access, policy, proxy starts",
         facts(true, true, true, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start: proxy files", "mode Proxy ports", kStarted}},
        {"workspace, access, policy, proxy fails, strict",
         facts(true, true, true, strict, run),
         Host::Made,
         Start::Fails,
         {"start: proxy files", "mode Deny", kFailedDbg, kFailedErr, kStrictErr, kStrictDbg}},
        {"workspace, access, policy, proxy fails, lenient",
         facts(true, true, true, lenient, run),
         Host::Made,
         Start::Fails,
         {"start: proxy", "mode Direct", kFailedDbg, kFailedErr, kLenientDbg}},
        {"workspace, access, policy, preflight",
         facts(true, true, true, strict, preflight),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"workspace, no access, no policy",
         facts(true, false, false, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Deny"}},
        {"workspace, no access, policy: warned, no proxy",
         facts(true, false, true, strict, run),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Deny", kWarnErr, kWarnDbg}},
        {"workspace, no access, policy, preflight: warned too",
         facts(true, false, true, lenient, preflight),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Deny", kWarnErr, kWarnDbg}},

        // Kernel confinement on a platform that has it.
        {"auto, Proxy: namespaces with the listeners",
         facts(true, true, true, strict, run, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start: namespaces listeners proxy files", "mode Proxy ports kernel namespaces", kStarted,
          kEnforcedDbg}},
        {"auto, Deny: namespaces without listeners",
         facts(true, false, false, strict, run, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start: namespaces", "mode Deny kernel namespaces", kEnforcedDbg}},
        {"auto, Direct: no namespaces",
         facts(true, true, false, strict, run, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"auto, insecure_none without a policy: no namespaces",
         facts(false, std::nullopt, false, strict, run, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"auto, unavailable: environment only, said in debug",
         facts(true, true, true, strict, run, K::Auto, true),
         Host::Unavailable,
         Start::Succeeds,
         {"start: namespaces listeners proxy files",
          "mode Proxy ports kernel unavailable: user namespaces disabled", kStarted,
          kUnavailableDbg}},
        {"auto, not applicable: nothing said",
         facts(true, true, true, strict, run, K::Auto, true),
         Host::NotApplicable,
         Start::Succeeds,
         {"start: namespaces listeners proxy files", "mode Proxy ports", kStarted}},
        {"auto, strict fallback Deny keeps the namespaces",
         facts(true, true, true, strict, run, K::Auto, true),
         Host::Made,
         Start::Fails,
         {"start: namespaces listeners proxy files", "mode Deny kernel namespaces", kFailedDbg,
          kFailedErr, kStrictErr, kStrictDbg, kEnforcedDbg}},
        {"auto, lenient fallback Direct ends them",
         facts(true, true, true, lenient, run, K::Auto, true),
         Host::Made,
         Start::Fails,
         {"start: namespaces listeners proxy", "mode Direct", kFailedDbg, kFailedErr, kLenientDbg}},
        {"auto, lenient fallback Direct says nothing of an unavailable kernel",
         facts(true, true, true, lenient, run, K::Auto, true),
         Host::Unavailable,
         Start::Fails,
         {"start: namespaces listeners proxy", "mode Direct", kFailedDbg, kFailedErr, kLenientDbg}},
        {"auto, preflight Proxy: namespaces without listeners, said",
         facts(true, true, true, strict, preflight, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start: namespaces", "mode Direct kernel namespaces", kAvailableErr}},
        {"auto, preflight, unavailable: said",
         facts(true, false, false, strict, preflight, K::Auto, true),
         Host::Unavailable,
         Start::Succeeds,
         {"start: namespaces", "mode Deny kernel unavailable: user namespaces disabled",
          kUnavailableDbg, kUnavailableErr}},
        {"auto, preflight Direct: nothing to say",
         facts(true, true, false, strict, preflight, K::Auto, true),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"require, unavailable: refused before the proxy starts",
         facts(true, true, true, strict, run, K::Require, true),
         Host::Unavailable,
         Start::Succeeds,
         {"start: namespaces listeners proxy files", std::string("refused 1: ") + kRefused}},
        {"require, unavailable, preflight: refused with 2",
         facts(true, false, false, strict, preflight, K::Require, true),
         Host::Unavailable,
         Start::Succeeds,
         {"start: namespaces", std::string("refused 2: ") + kRefused}},
        {"require, made: as auto",
         facts(true, false, false, strict, run, K::Require, true),
         Host::Made,
         Start::Succeeds,
         {"start: namespaces", "mode Deny kernel namespaces", kEnforcedDbg}},
        {"require, Direct: nothing to refuse",
         facts(true, true, false, strict, run, K::Require, true),
         Host::Unavailable,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"require, not applicable: not refused",
         facts(true, false, false, strict, run, K::Require, true),
         Host::NotApplicable,
         Start::Succeeds,
         {"start: namespaces", "mode Deny"}},
        {"off: no namespaces, a run says nothing",
         facts(true, true, true, strict, run, K::Off, true),
         Host::Made,
         Start::Succeeds,
         {"start: proxy files", "mode Proxy ports", kStarted}},
        {"off, preflight: said",
         facts(true, false, true, strict, preflight, K::Off, true),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Deny", kWarnErr, kWarnDbg, kOffErr}},
        {"off, preflight Direct: nothing to say",
         facts(true, true, false, strict, preflight, K::Off, true),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Direct"}},
        {"off on Windows, preflight: nothing said",
         facts(true, false, true, strict, preflight, K::Off, false),
         Host::Made,
         Start::Succeeds,
         {"start:", "mode Deny", kWarnErr, kWarnDbg}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // EXPECT lets the remaining rows run after a mismatch, and comparing whole vectors prints
        // both lists of lines.
        EXPECT_EQ(trace(c.facts, c.host, c.start), c.want);
    }
}

}  // namespace
}  // namespace sbx
