// The program's entry: the command line parsed and its run mode dispatched.
#include "main/app.hpp"

#include "main/cli.hpp"
#include "main/inner_stage.hpp"
#include "main/sandboxed_run.hpp"
#include "platform/console.hpp"
#include "platform/features.hpp"
#include "proxy/process/proxy_mode.hpp"

namespace sbx {

int report(std::string_view message) {
    platform::write_stderr("Error: " + std::string(message) + "\n");
    return 1;
}

int run_program(const std::vector<std::string>& args) {
    CliOutcome parsed = parse_command_line(args);
    // Either help was asked for or the line was rejected, so at most one of the two texts holds
    // anything.
    if (!parsed.cli) {
        platform::write_stdout(parsed.out);
        platform::write_stderr(parsed.err);
        return parsed.exit_code;
    }
    const Cli& cli = *parsed.cli;

    // The mode flags are tested in a fixed order and the first match wins: --run-proxy together
    // with --run-linux-inner runs the proxy.
    if (cli.run_proxy) {
        if (!cli.policy_json) {
            // This failure is told on both streams: a short code on standard output and the
            // readable text on standard error.
            platform::write_stdout("ERR missing_policy\n");
            return report("--policy-json is required in proxy mode");
        }
        return proxy::run_proxy_mode(*cli.policy_json);
    }
    if (cli.run_socket_forwarder) {
        // forward_routes makes the same two checks; made here as well, they report a missing
        // option ahead of the platform's own refusal.
        if (!cli.forwarder_socket) {
            return report("--forwarder-socket is required in socket forwarder mode");
        }
        if (!cli.forwarder_http_port) {
            return report("--forwarder-http-port is required in socket forwarder mode");
        }
        if (!platform::kernel_network_confinement()) {
            return report("Socket forwarder failed: " +
                          std::string(platform::socket_forwarder_unavailable()));
        }
        auto routes = forward_routes(cli);
        if (!routes) {
            return report(routes.error());
        }
        return proxy::run_socket_forwarder(*routes);
    }
    // Without kernel confinement the flag has no effect, and the line goes on as an ordinary run
    // that needs a command and --policy.
    if (cli.run_linux_inner && platform::kernel_network_confinement()) {
        return run_linux_inner(cli);
    }
    if (cli.command.empty()) {
        return report("No command specified to execute");
    }
    if (!cli.policy) {
        return report("--policy is required");
    }
    return run_sandboxed(*cli.policy, cli.command, cli.preflight_only);
}

}  // namespace sbx
