// The proxy process: its policy, its start line and its exit code.
#include "proxy/process/proxy_mode.hpp"

#include <string>
#include <utility>

#include "common/session_id.hpp"
#include "common/unicode.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/features.hpp"
#include "platform/launch.hpp"
#include "platform/process.hpp"
#include "proxy/process/proxy_service.hpp"
#include "proxy/wire/handshake.hpp"

namespace sbx::proxy {

namespace {

std::string session_id_from_env() {
    auto value = platform::get_env("ORVANE_SANDBOX_SESSION_ID");
    if (value && text::is_valid_utf8(*value)) {
        return *value;
    }
    return new_session_id(platform::current_pid());
}

int report_failure(const ProxyError& error) {
    std::string text = error.display();
    platform::write_stdout(failure_line(text));
    platform::write_stderr("Error: Failed to start proxy: " + text + "\n");
    return 1;
}

}  // namespace

int run_proxy_mode(const std::string& policy_json) {
    ProxyService::Options options;
    if (platform::kernel_network_confinement() &&
        platform::get_env(std::string(kInheritedListenersVariable)).has_value()) {
        options.inherited = {3, 4};
    }
    options.debug = platform::has_env("SBX_DEBUG");
    options.session_id = session_id_from_env();
    std::string policy = policy_json;
    if (policy == kPolicyFromStandardInput) {
        // The parent's policy file is capped at a few MiB; its compact text is not larger.
        auto input = platform::read_standard_input(std::size_t{16} << 20);
        if (!input) {
            return report_failure(ProxyError::io("policy from standard input: " + input.error()));
        }
        policy = std::move(*input);
    }
    options.on_bound = [](core::ProxyPorts bound) -> Result<void, ProxyError> {
        if (!platform::write_stdout(ready_line(bound))) {
            return fail(ProxyError::io("failed to write the handshake line"));
        }
        return {};
    };
    auto service = ProxyService::start(policy, options);
    if (!service) {
        return report_failure(service.error());
    }
    core::ProxyPorts ports = (*service)->ports();
    if (options.debug) {
        (*service)->debug_record(
            "proxy server ready (http_port=" + std::to_string(ports.http_port) +
            ", socks_port=" + std::to_string(ports.socks_port) + ")");
    }
    (*service)->serve_http();
    auto stopped = (*service)->wait();
    if (!stopped) {
        return report_failure(stopped.error());
    }
    return 0;
}

}  // namespace sbx::proxy
