// The launcher's one entry: prepare the child's environment for the network mode, install
// the deny shims, log the command, start it and wait for its exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "network/env/child_environment.hpp"

namespace sbx::launcher {

// working_directory: the only part of the sandbox policy the launcher uses ("." for
// insecure_none, else the policy's cwd as given). Proxy mode needs the proxy's ports.
// Returns the command's exit status (0 for a preflight run, which starts nothing) or an
// error whose message the run prints after "Error: Failed to apply sandbox: ".
Result<std::int32_t> apply_sandbox(const std::string& working_directory,
                                   const std::vector<std::string>& words, bool preflight_only,
                                   net::NetworkMode mode,
                                   const std::optional<net::ProxyPorts>& ports);

}  // namespace sbx::launcher
