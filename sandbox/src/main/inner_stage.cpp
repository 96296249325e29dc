// The Linux stages of a kernel-confined run: the socket forwarder and the inner stage.
#include "main/inner_stage.hpp"

#include <memory>

#include "launcher/start_command.hpp"
#include "main/app.hpp"
#include "platform/console.hpp"
#include "platform/launch.hpp"

namespace sbx {

Result<std::vector<proxy::ForwardRoute>> forward_routes(const Cli& cli) {
    if (!cli.forwarder_socket) {
        return fail("--forwarder-socket is required in socket forwarder mode");
    }
    if (!cli.forwarder_http_port) {
        return fail("--forwarder-http-port is required in socket forwarder mode");
    }
    std::vector<proxy::ForwardRoute> routes{{*cli.forwarder_http_port, *cli.forwarder_socket}};
    if (cli.forwarder_socks_socket) {
        if (!cli.forwarder_socks_port) {
            return fail("--forwarder-socks-port is required with --forwarder-socks-socket");
        }
        routes.push_back({*cli.forwarder_socks_port, *cli.forwarder_socks_socket});
    }
    return routes;
}

int run_linux_inner(const Cli& cli) {
    if (cli.command.empty()) {
        return report("No command specified to execute");
    }
    const std::string mode = cli.linux_network_mode.value_or("");
    std::unique_ptr<proxy::SocketForwarder> forwarder;
    if (mode == "proxy") {
        auto routes = forward_routes(cli);
        if (!routes) {
            return report(routes.error());
        }
        auto started = proxy::SocketForwarder::start(*routes);
        if (!started) {
            return report("Socket forwarder failed: " + started.error());
        }
        forwarder = std::move(*started);
    } else if (mode != "deny") {
        return report("unknown --linux-network-mode: " + mode);
    }
    // The parent sends its interrupts here; they belong to the command.
    platform::hold_interrupts_for_child();
    platform::ChildLaunch launch;
    if (auto prepared = launcher::prepare_command(launch, cli.command); !prepared) {
        return report("Failed to apply sandbox: " + prepared.error());
    }
    launch.environment = platform::own_environment();
    // Built, not assigned from the literal: GCC 12 reports a false overlap (-Wrestrict) for
    // that assignment once it is inlined here.
    launch.working_directory = std::string(1, '.');
    auto status = platform::run_child(launch);
    if (!status) {
        return report("Failed to apply sandbox: " + status.error().message);
    }
    // The forwarder ends with this process; the command's status is ours.
    return *status;
}

}  // namespace sbx
