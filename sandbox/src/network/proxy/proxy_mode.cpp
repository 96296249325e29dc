#include "network/proxy/proxy_mode.hpp"

#include "platform/console.hpp"

namespace sbx::net {

// The proxy service is not part of this build yet.
int run_proxy_mode(const std::string& /*policy_json*/) {
    platform::write_stdout("ERR proxy_mode_unavailable\n");
    platform::write_stderr("Error: Failed to start proxy: proxy mode is not available in this build\n");
    return 1;
}

}  // namespace sbx::net
