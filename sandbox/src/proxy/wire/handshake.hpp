// The start line of the proxy process, written by the child and read by its parent.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/env/proxy_ports.hpp"
#include "proxy/wire/proxy_error.hpp"

namespace sbx::proxy {

// "OK {http_port} {socks_port}\n": both listeners are bound.
std::string ready_line(core::ProxyPorts ports);

// "ERR {token}\n": the start failed; the token is the error's display text made safe for a
// single word (sanitize_token).
std::string failure_line(std::string_view error_text);

// The handshake line (as read, line feed included) judged: "OK {http} [{socks}]" gives the
// ports, "ERR {token}" and every other line a Startup error.
Result<core::ProxyPorts, ProxyError> parse_handshake_line(std::string_view line);

}  // namespace sbx::proxy
