// The decision log's records, one JSON object each, as pure functions of what they say: the
// clock, the process and the digest come from the caller, which owns the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/matcher/decision.hpp"
#include "core/matcher/ip_address.hpp"

namespace sbx::core {

// Keeps ASCII letters, digits, "*", "-", "." and "_"; every other character becomes "_".
// An empty text gives "_".
std::string sanitize_token(std::string_view text);

// The text made fit for one diagnostic line: each control character (0x00-0x1F, 0x7F) as
// "\xNN" in lower-case hexadecimal and "\" as "\\", so that text a client sent can neither
// start a line of its own nor pass for an escape; every other byte as it is.
std::string one_line(std::string_view text);

// The host reduced for the log: no user information, brackets, port or trailing dots,
// lower case.
std::string log_host(std::string_view host);

// Where and when a record was written.
struct RecordOrigin {
    std::string_view session_id;
    std::optional<std::uint32_t> pid;  // null in the record when unknown
    std::chrono::system_clock::time_point time;
};

// What the log keeps of a text it must not show (host, URL, address, rule): the log's file
// passes SHA-256 in 64 lower-case hexadecimal digits.
using TextDigest = std::string (*)(std::string_view text);

// A decision record, without the line feed that ends it in the file.
std::string decision_record(const RecordOrigin& origin, std::string_view protocol,
                            std::string_view host, std::uint16_t port,
                            std::span<const IpAddress> addresses, const PolicyDecision& decision,
                            TextDigest digest);

// A debug record, without the line feed that ends it in the file.
std::string debug_record(const RecordOrigin& origin, std::string_view message);

}  // namespace sbx::core
