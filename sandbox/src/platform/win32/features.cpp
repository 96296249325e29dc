/*
 * Answers with constants: no socket forwarder and no kernel network confinement on this platform.
 */
#include "platform/features.hpp"

namespace sbx::platform {

std::string_view socket_forwarder_unavailable() {
    return "Socket forwarder is only supported on Unix platforms";
}

bool kernel_network_confinement() {
    return false;
}

}  // namespace sbx::platform
