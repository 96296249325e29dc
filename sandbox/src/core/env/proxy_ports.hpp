// The two loopback ports of a running proxy process, as its handshake line reports them.
// Shared by the proxy start (which reads them) and the launcher (which writes them into
// the child's environment), so it sits below both.
#pragma once

#include <cstdint>

namespace sbx::core {

struct ProxyPorts {
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;  // 0: the proxy reported no SOCKS5 port

    friend bool operator==(const ProxyPorts&, const ProxyPorts&) = default;
};

}  // namespace sbx::core
