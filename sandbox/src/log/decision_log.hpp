// The decision log's file: the records of core/logging/decision_record.hpp, one JSON line
// each, appended by the parent run and its proxy process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/logging/decision_record.hpp"

namespace sbx::log {

// SHA-256 of the text's bytes in 64 lower-case hexadecimal digits: the log's TextDigest.
std::string sha256_hex(std::string_view text);

class DecisionLog;

// Never fails: a log whose file cannot be opened reports it once on standard error
// (without the path) and drops every record.
std::shared_ptr<DecisionLog> open_decision_log(std::string session_id,
                                               std::optional<std::string> path);

void record_decision(DecisionLog& log, std::string_view protocol, std::string_view host,
                     std::uint16_t port, std::span<const core::IpAddress> addresses,
                     const core::PolicyDecision& decision);

void record_debug(DecisionLog& log, std::string_view message);

}  // namespace sbx::log
