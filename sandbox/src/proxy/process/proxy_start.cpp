// The parent's side of the proxy process: starting it, waiting for its handshake line.
#include "proxy/process/proxy_start.hpp"

#include <future>
#include <thread>
#include <vector>

#include "common/unicode.hpp"
#include "core/env/child_environment.hpp"
#include "core/env/command_line.hpp"
#include "core/env/environment_block.hpp"
#include "platform/env.hpp"
#include "platform/features.hpp"
#include "platform/host.hpp"
#include "platform/launch.hpp"
#include "proxy/process/proxy_mode.hpp"
#include "proxy/wire/handshake.hpp"

namespace sbx::proxy {

namespace {

constexpr std::chrono::seconds kHandshakeDeadline{5};
// A handshake line is a few dozen bytes; the cap only bounds a misbehaving process.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

class RunningProxy final : public ProxyProcess {
  public:
    RunningProxy(std::unique_ptr<platform::HelperProcess> process, core::ProxyPorts ports)
        : process_(std::move(process)), ports_(ports) {}
    ~RunningProxy() override { terminate(); }
    core::ProxyPorts ports() const override { return ports_; }
    void terminate() override { process_->terminate(); }

  private:
    std::unique_ptr<platform::HelperProcess> process_;
    core::ProxyPorts ports_;
};

}  // namespace

struct StartingProxy::Parts {
    std::optional<ProxyError> failed;  // before there was anything to wait for
    std::unique_ptr<platform::HelperProcess> process;
    std::future<Result<std::string>> line;
    std::chrono::steady_clock::time_point until;
};

StartingProxy::StartingProxy(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
StartingProxy::StartingProxy(StartingProxy&&) noexcept = default;
StartingProxy& StartingProxy::operator=(StartingProxy&&) noexcept = default;

StartingProxy::~StartingProxy() {
    if (parts_ && parts_->process) {
        parts_->process->terminate();
    }
}

Result<std::unique_ptr<ProxyProcess>, ProxyError> StartingProxy::wait() {
    std::unique_ptr<Parts> parts = std::move(parts_);
    if (!parts) {
        return fail(ProxyError::startup("proxy startup handshake failed"));
    }
    if (parts->failed) {
        return fail(std::move(*parts->failed));
    }
    std::unique_ptr<platform::HelperProcess> process = std::move(parts->process);
    auto give_up = [&](ProxyError error) {
        process->terminate();
        return fail(std::move(error));
    };
    if (parts->line.wait_until(parts->until) != std::future_status::ready) {
        return give_up(ProxyError::startup("proxy startup timeout"));
    }
    Result<std::string> line = [&]() -> Result<std::string> {
        try {
            return parts->line.get();
        } catch (const std::future_error&) {
            return fail(std::string());
        }
    }();
    if (!line) {
        if (line.error().empty()) {
            return give_up(ProxyError::startup("proxy startup timeout"));
        }
        return give_up(ProxyError::startup(line.error()));
    }
    if (!text::is_valid_utf8(*line)) {
        return give_up(ProxyError::startup("stream did not contain valid UTF-8"));
    }
    Result<core::ProxyPorts, ProxyError> ports = parse_handshake_line(*line);
    if (!ports) {
        if (text::trim(*line).starts_with("ERR ")) {
            // A proxy that reported its failure goes on to say why on standard error and to
            // tidy up: let it finish (within the start's own bound) rather than cut it off.
            process->wait_for_exit(parts->until);
        }
        return give_up(std::move(ports).error());
    }
    return std::unique_ptr<ProxyProcess>(
        std::make_unique<RunningProxy>(std::move(process), *ports));
}

namespace detail {

StartingProxy begin_proxy_start_with(const std::string& executable, const std::string& policy_json,
                                     const std::string& session_id,
                                     std::chrono::milliseconds deadline,
                                     const NamespaceListeners& listeners) {
    auto parts = std::make_unique<StartingProxy::Parts>();
    auto failed = [&](ProxyError error) {
        if (parts->process) {
            parts->process->terminate();
            parts->process.reset();
        }
        parts->failed = std::move(error);
        return StartingProxy(std::move(parts));
    };
    platform::HelperSpawn spawn;
    spawn.executable = executable;
    spawn.arguments = {"--run-proxy"};
    // The policy stays last: a policy too long for the line is replaced by "-" there.
    spawn.arguments.insert(spawn.arguments.end(), {"--policy-json", policy_json});
    spawn.command_line =
        core::quote_argument(executable) + " " + core::build_command_line(spawn.arguments);
    if (!platform::fits_command_line(spawn)) {
        // Too large for a command line: the text goes through the helper's standard input,
        // a pipe that only it holds, instead of a file that others could read or swap.
        spawn.arguments.back() = std::string(kPolicyFromStandardInput);
        spawn.command_line =
            core::quote_argument(executable) + " " + core::build_command_line(spawn.arguments);
        spawn.standard_input = policy_json;
    }
    // Our own environment with the session on top, built and ordered as the command's is.
    core::ChildEnvironment env = core::parse_environment_entries(
        platform::own_environment(), platform::kHostWindows ? core::kWindowsEnv : core::kPosixEnv);
    core::set(env, "ORVANE_SANDBOX_SESSION_ID", session_id);
    if (platform::kernel_network_confinement()) {
        // Named only for a proxy that is given its listeners, whatever we inherited.
        env.erase(std::string(kInheritedListenersVariable));
    }
    if (listeners.present()) {
        core::set(env, kInheritedListenersVariable, kInheritedListeners);
        spawn.passed_descriptors = {listeners.socks, listeners.http};
    }
    spawn.environment = core::block_entries(env);
    spawn.environment_block = core::build_environment_block(env);
    spawn.inherit_stderr = platform::has_env("SBX_DEBUG");
    spawn.die_with_parent = true;
    Result<platform::Helper> helper = platform::spawn_helper(spawn);
    if (!helper) {
        return failed(ProxyError::startup(std::move(helper).error()));
    }
    parts->process = std::move(helper->process);
    if (!helper->output) {
        return failed(ProxyError::startup("proxy stdout unavailable"));
    }

    // The reader owns the read end and the promise; once the deadline has passed nobody
    // listens, and terminating the process ends its read with the end of the stream.
    std::promise<Result<std::string>> sent;
    parts->line = sent.get_future();
    parts->until = std::chrono::steady_clock::now() + deadline;
    try {
        std::thread([reader = std::move(helper->output), promise = std::move(sent)]() mutable {
            promise.set_value(reader->read_line(kMaxLineBytes));
        }).detach();
    } catch (const std::system_error& e) {
        return failed(ProxyError::startup(e.what()));
    }
    return StartingProxy(std::move(parts));
}

Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy_with(
    const std::string& executable, const std::string& policy_json, const std::string& session_id,
    std::chrono::milliseconds deadline, const NamespaceListeners& listeners) {
    return begin_proxy_start_with(executable, policy_json, session_id, deadline, listeners).wait();
}

}  // namespace detail

StartingProxy begin_proxy_start(const std::string& policy_json, const std::string& session_id,
                                const NamespaceListeners& listeners) {
    Result<std::string> exe = platform::own_executable_path();
    if (!exe) {
        auto parts = std::make_unique<StartingProxy::Parts>();
        parts->failed = ProxyError::io(std::move(exe).error());
        return StartingProxy(std::move(parts));
    }
    return detail::begin_proxy_start_with(
        *exe, policy_json, session_id,
        std::chrono::duration_cast<std::chrono::milliseconds>(kHandshakeDeadline), listeners);
}

Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy(const std::string& policy_json,
                                                              const std::string& session_id,
                                                              const NamespaceListeners& listeners) {
    return begin_proxy_start(policy_json, session_id, listeners).wait();
}

}  // namespace sbx::proxy
