// The parent's side of the proxy process: start it and read its ports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "network/env/proxy_ports.hpp"
#include "network/proxy/proxy_error.hpp"

namespace sbx::net {

// The running proxy process as the parent holds it. Ending it is terminate(); an object
// destroyed without that terminates the process too, so that no proxy is left behind.
class ProxyProcess {
public:
    virtual ~ProxyProcess() = default;
    virtual ProxyPorts ports() const = 0;
    // Terminates the process with exit code 1; an ended process counts as terminated.
    virtual void terminate() = 0;
};

// Linux, for a command in a network namespace of its own: the proxy also listens on these
// Unix-domain sockets (HTTP, SOCKS5; empty: none), bound before the OK line and served as
// its loopback ports are. The parent owns their private directory and removes it.
struct ProxySockets {
    std::string http;
    std::string socks;
};

// Starts this executable with "--run-proxy --policy-json {policy_json}" and
// ORVANE_SANDBOX_SESSION_ID={session_id}, and waits at most 5 seconds for its handshake line.
// With sockets, they are passed on as "--forwarder-socket" and "--forwarder-socks-socket".
Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy(const std::string& policy_json,
                                                              const std::string& session_id,
                                                              const ProxySockets& sockets = {});

// The handshake line (as read, line feed included) judged: "OK {http} [{socks}]" gives the
// ports, "ERR {token}" and every other line a Startup error.
Result<ProxyPorts, ProxyError> parse_handshake_line(std::string_view line);

// Reads a port as the handshake writes it: an optional "+" and decimal digits up to 65535.
Result<std::uint16_t, std::string> parse_port(std::string_view token);

namespace detail {
// start_proxy with another program in place of this executable and another deadline: the
// seam through which tests run stand-in proxies. The product path is start_proxy above.
Result<std::unique_ptr<ProxyProcess>, ProxyError> start_proxy_with(
    const std::string& executable, const std::string& policy_json, const std::string& session_id,
    std::chrono::milliseconds deadline, const ProxySockets& sockets = {});
}  // namespace detail

}  // namespace sbx::net
