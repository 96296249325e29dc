// POSIX side of platform/features.hpp: what this platform's build offers.
#include "platform/features.hpp"

namespace sbx::platform {

std::string_view socket_forwarder_unavailable() {
    return "Socket forwarder is not supported by this build";
}

bool kernel_network_confinement() {
    return true;
}

bool running_under_wine() {
    return false;
}

}  // namespace sbx::platform
