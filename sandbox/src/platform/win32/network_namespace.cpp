// Windows side of platform/network_namespace.hpp: kernel network confinement.
#include "platform/network_namespace.hpp"

namespace sbx::platform {

// The command's confinement on Windows rests on its environment, by design.
NamespaceSupport prepare_network_namespace(bool) {
    return {};
}

int program_start_error(const std::string&) {
    return 0;
}

std::string_view isolation_name(IsolationTool tool) {
    return tool == IsolationTool::None ? "none" : "unsupported";
}

Result<int> connect_unix_socket(const std::string&) {
    return fail(std::string("not supported"));
}

void close_socket(int) {}

}  // namespace sbx::platform
