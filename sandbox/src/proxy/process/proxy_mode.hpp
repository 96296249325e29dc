// The proxy process: `--run-proxy --policy-json TEXT`.
#pragma once

#include <string>
#include <string_view>

#include "proxy/process/proxy_start.hpp"

namespace sbx::proxy {

// Validates the policy, binds the SOCKS5 and HTTP listeners on 127.0.0.1, writes the
// "OK {http_port} {socks_port}" line and serves until the process is ended. Returns the
// process exit code: 0 when the HTTP server stops without error, 1 after a failure
// (reported as an "ERR {token}" line and an "Error: Failed to start proxy: …" line).
// policy_json of exactly "-" (never a JSON text) means that the policy comes on standard
// input instead, read to its end: the way a policy too large for a command line is sent.
// Linux: with kInheritedListenersVariable set, it serves the listeners of NamespaceListeners
// instead of binding its own.
int run_proxy_mode(const std::string& policy_json);

inline constexpr std::string_view kPolicyFromStandardInput = "-";

}  // namespace sbx::proxy
