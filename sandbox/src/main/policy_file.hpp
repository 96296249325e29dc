// The unified policy file: the sandbox policy, an optional network policy and the
// network-strict flag.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace sbx {

using PathMap = std::map<std::string, std::vector<std::string>>;

struct InsecureNone {};

struct WorkspaceReadwrite {
    std::string cwd;
    std::vector<std::string> additional_readwrite_paths;
    std::optional<PathMap> additional_readonly_paths;
    bool network_access = false;
    bool disable_tmp_write = false;
    bool block_git_writes = false;
    std::optional<PathMap> ignore_mapping;
};

struct WorkspaceReadonly {
    std::string cwd;
    std::optional<PathMap> additional_readonly_paths;
    bool network_access = false;
    std::optional<PathMap> ignore_mapping;
};

using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

struct PolicyFile {
    SandboxPolicy sandbox;
    std::optional<json::Node> network_policy;  // never a JSON null
    bool network_policy_strict = true;
};

struct PolicyFileError {
    enum class Kind { Read, Parse };
    Kind kind;
    std::string message;
};

// The file's bytes, which must be UTF-8 (a Read error otherwise).
Result<std::string, PolicyFileError> read_policy_text(const std::string& path);

// Reads and parses the file. Read: the file cannot be read or is not UTF-8. Parse: the
// JSON reader's message with its line and column.
Result<PolicyFile, PolicyFileError> read_policy_file(const std::string& path);
Result<PolicyFile, PolicyFileError> parse_policy_file(std::string_view text);

// networkPolicy.logging.decisionLogPath looked up in the raw text; none for any other shape.
std::optional<std::string> decision_log_path(std::string_view file_text);

// The network policy as compact JSON, keys in byte order; none without a network policy.
std::optional<std::string> network_policy_json(const PolicyFile& file);

// The launcher's working directory for the policy: "." for InsecureNone, else cwd.
std::string working_directory(const SandboxPolicy& policy);
// networkAccess of the workspace variants; none for InsecureNone.
std::optional<bool> network_access(const SandboxPolicy& policy);

}  // namespace sbx
