#include "main/sandboxed_run.hpp"

#include "platform/console.hpp"

namespace sbx {

// The sandboxed run is not part of this build yet.
int run_sandboxed(const std::string& /*policy_path*/, const std::vector<std::string>& /*command*/,
                  bool /*preflight_only*/) {
    platform::write_stderr("Error: sandboxed runs are not available in this build\n");
    return 1;
}

}  // namespace sbx
