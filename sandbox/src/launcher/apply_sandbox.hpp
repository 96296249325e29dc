// The launcher's entry: prepare the child's environment for the network mode, install the
// deny shims, log the command, start it and wait for its exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "core/env/child_environment.hpp"
#include "platform/network_namespace.hpp"

namespace sbx::launcher {

// Kernel confinement of the command (Linux): the namespaces it starts in, made beforehand with
// their stage waiting (see platform::NamespaceStage). No isolation: confinement by the
// environment alone, and `unavailable` says why when a namespace was wanted.
struct KernelConfinement {
    platform::NetworkIsolation isolation;
    std::string unavailable;
};

// One launch in steps, so that a run waiting for its proxy's start line can do the work that
// does not depend on the answer meanwhile. Steps not taken by hand are taken by run(), in
// the order apply_sandbox takes them; a failed step ends the launch, and run() reports it.
class CommandLaunch {
  public:
    // working_directory: the only part of the sandbox policy the launcher uses ("." for
    // insecure_none, else the policy's cwd as given).
    CommandLaunch(std::string working_directory, std::vector<std::string> words,
                  bool preflight_only);

    // The inherited environment with the adjustments of every mode. Touches no file.
    void prepare_environment();
    // The file work before the command log's START line: with_shims (Deny and Proxy modes)
    // the deny shims, then the log's folder, then the START line.
    void prepare_files(bool with_shims);
    // The network mode's variables (Proxy needs the ports) and the shims on PATH, then the
    // preflight end or the command itself. Returns the command's exit status (0 for a
    // preflight run, which starts nothing) or an error whose message the run prints after
    // "Error: Failed to apply sandbox: ".
    Result<std::int32_t> run(core::NetworkMode mode, const std::optional<core::ProxyPorts>& ports,
                             const KernelConfinement& kernel = {});

  private:
    void ensure_shims();

    std::string working_directory_;
    std::vector<std::string> words_;
    bool preflight_only_;
    std::optional<core::ChildEnvironment> env_;
    bool files_prepared_ = false;
    std::optional<std::string> shim_dir_;
    std::string log_dir_;
    std::string summary_;
    std::optional<std::string> failure_;  // the first failed step's message
};

// A launch in one go: mode and ports known from the start.
Result<std::int32_t> apply_sandbox(const std::string& working_directory,
                                   const std::vector<std::string>& words, bool preflight_only,
                                   core::NetworkMode mode,
                                   const std::optional<core::ProxyPorts>& ports,
                                   const KernelConfinement& kernel = {});

}  // namespace sbx::launcher
