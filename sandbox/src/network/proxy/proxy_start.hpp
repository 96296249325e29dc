// The parent's side of the proxy process: start it and read its ports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "network/proxy/proxy_error.hpp"

namespace sbx::net {

struct ProxyPorts {
    std::uint16_t http_port = 0;
    std::uint16_t socks_port = 0;  // 0: the proxy reported no SOCKS5 port
};

// The running proxy process as the parent holds it. Ending it is terminate().
class ProxyProcess {
public:
    virtual ~ProxyProcess() = default;
    virtual ProxyPorts ports() const = 0;
    // Terminates the process with exit code 1; an ended process counts as terminated.
    virtual void terminate() = 0;
};

// Starts this executable with "--run-proxy --policy-json {policy_json}" and
// ORVANE_SANDBOX_SESSION_ID={session_id}, and waits at most 5 seconds for its handshake line.
Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy(const std::string& policy_json,
                                                              const std::string& session_id);

}  // namespace sbx::net
