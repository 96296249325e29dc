// The proxy process: `--run-proxy --policy-json TEXT`.
#pragma once

#include <string>

namespace sbx::net {

// Validates the policy, binds the SOCKS5 and HTTP listeners on 127.0.0.1, writes the
// "OK {http_port} {socks_port}" line and serves until the process is ended. Returns the
// process exit code: 0 when the HTTP server stops without error, 1 after a failure
// (reported as an "ERR {token}" line and an "Error: Failed to start proxy: …" line).
int run_proxy_mode(const std::string& policy_json);

}  // namespace sbx::net
