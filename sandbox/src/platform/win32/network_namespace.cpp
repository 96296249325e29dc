/*
 * Gives the Windows answers for network isolation: the probe returns a default-constructed result,
 * calls that would yield a socket or directory fail with "not supported", and the cleanup calls do
 * nothing. Nothing here keeps state or depends on call order.
 */
#include "platform/network_namespace.hpp"

namespace sbx::platform {

// The command's confinement on Windows rests on its environment, by design.
NamespaceSupport probe_network_namespace() {
    return {};
}

int program_start_error(const std::string&) {
    return 0;
}

std::string_view isolation_name(IsolationTool tool) {
    return tool == IsolationTool::None ? "none" : "unsupported";
}

Result<int> listen_unix_socket(const std::string&) {
    return fail(std::string("not supported"));
}

Result<int> connect_unix_socket(const std::string&) {
    return fail(std::string("not supported"));
}

void close_socket(int) {}

Result<std::string> create_private_temp_directory(std::string_view) {
    return fail(std::string("not supported"));
}

void remove_socket_directory(const std::string&, const std::vector<std::string>&) {}

}  // namespace sbx::platform
