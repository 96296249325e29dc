// A sandboxed run: from the policy file to the exit code.
#pragma once

#include <string>
#include <vector>

namespace sbx {

// Reads the policy file, chooses the network mode (starting the proxy when the
// policy asks for one), runs the command and returns the program's exit code.
int run_sandboxed(const std::string& policy_path, const std::vector<std::string>& command,
                  bool preflight_only);

}  // namespace sbx
