// The decision log: JSON lines appended by the parent run and its proxy process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/matcher/decision.hpp"
#include "core/matcher/ip_address.hpp"

namespace sbx::net {

// Keeps ASCII letters, digits, "*", "-", "." and "_"; every other character becomes "_".
// An empty text gives "_".
std::string sanitize_token(std::string_view text);

// The text made fit for one diagnostic line: each control character (0x00-0x1F, 0x7F) as
// "\xNN" in lower-case hexadecimal and "\" as "\\", so that text a client sent can neither
// start a line of its own nor pass for an escape; every other byte as it is.
std::string one_line(std::string_view text);

// SHA-256 of the text's bytes in 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The host reduced for the log: no user information, brackets, port or trailing dots,
// lower case.
std::string log_host(std::string_view host);

class DecisionLog;

// Never fails: a log whose file cannot be opened reports it once on standard error
// (without the path) and drops every record.
std::shared_ptr<DecisionLog> open_decision_log(std::string session_id,
                                               std::optional<std::string> path);

void record_decision(DecisionLog& log, std::string_view protocol, std::string_view host,
                     std::uint16_t port, std::span<const IpAddress> addresses,
                     const PolicyDecision& decision);

void record_debug(DecisionLog& log, std::string_view message);

}  // namespace sbx::net
