// What this platform's build offers.
#pragma once

#include <string_view>

namespace sbx::platform {

// Why the socket forwarder mode cannot run here.
std::string_view socket_forwarder_unavailable();

// True where a command's network can be confined by the kernel (Linux: a network namespace
// whose only way out is the proxy, through the socket forwarder and the inner stage). False
// on Windows, where --run-socket-forwarder is refused and --run-linux-inner has no effect.
bool kernel_network_confinement();

// True when this Windows build runs under Wine (its ntdll exports wine_get_version), for the
// few places where Wine's behaviour needs a workaround that Windows must not get. False on
// POSIX.
bool running_under_wine();

}  // namespace sbx::platform
