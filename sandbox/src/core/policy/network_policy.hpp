// The network policy document and its validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/matcher/matcher.hpp"

namespace sbx::core {

enum class LogFormat { Jsonl };

struct LoggingConfig {
    std::optional<std::string> decision_log_path;
    LogFormat log_format = LogFormat::Jsonl;
};

struct NetworkPolicy {
    std::uint32_t version = 1;
    DefaultAction default_action = DefaultAction::Deny;
    std::vector<std::string> allow;  // normalised rule texts after validation
    std::vector<std::string> deny;
    LoggingConfig logging;
};

struct PolicyError {
    enum class Kind { Parse, Validation };
    Kind kind;
    std::string message;
    // "policy parse error ({message})" or "policy validation error ({message})".
    std::string display() const;
};

Result<NetworkPolicy, PolicyError> parse_network_policy(std::string_view text);

}  // namespace sbx::core
