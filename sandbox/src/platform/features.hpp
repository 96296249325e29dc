// What this platform's build offers.
#pragma once

#include <string_view>

namespace sbx::platform {

// Why the socket forwarder mode cannot run here.
std::string_view socket_forwarder_unavailable();

}  // namespace sbx::platform
