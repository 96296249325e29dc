// The launcher's one entry: prepare the child's environment for the network mode, install
// the deny shims, log the command, start it and wait for its exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "network/env/child_environment.hpp"
#include "platform/network_namespace.hpp"

namespace sbx::launcher {

// Kernel confinement of the command (Linux): the network namespace it starts in, and in
// Proxy mode the proxy's Unix sockets, which the inner stage's forwarder carries the
// command's proxy ports to (the inner ports are the proxy's own numbers, so the proxy
// variables stay as they are). No isolation: confinement by the environment alone.
struct KernelConfinement {
    platform::NetworkIsolation isolation;
    std::string http_socket;
    std::string socks_socket;
};

// working_directory: the only part of the sandbox policy the launcher uses ("." for
// insecure_none, else the policy's cwd as given). Proxy mode needs the proxy's ports.
// Returns the command's exit status (0 for a preflight run, which starts nothing) or an
// error whose message the run prints after "Error: Failed to apply sandbox: ".
Result<std::int32_t> apply_sandbox(const std::string& working_directory,
                                   const std::vector<std::string>& words, bool preflight_only,
                                   net::NetworkMode mode,
                                   const std::optional<net::ProxyPorts>& ports,
                                   const KernelConfinement& kernel = {});

}  // namespace sbx::launcher
