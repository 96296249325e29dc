// The environment a sandboxed command starts with, and how each network mode shapes it.
// Pure text work: the launcher loads the entries from the OS and writes the result back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "core/env/proxy_ports.hpp"

namespace sbx::core {

// How much network the command gets.
enum class NetworkMode { Direct, Deny, Proxy };

// The order of variable names, and with it which names are one variable. POSIX names are
// exact: PATH and Path are two variables. Windows looks names up without regard to case
// (its upper-case table, one UTF-16 unit at a time), so there PATH and Path are one
// variable: a lookup finds it whatever its spelling, and a write keeps the spelling the
// entry already has.
struct EnvNameOrder {
    bool ignore_case = false;
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Values are the OS's text (UTF-8, or bytes that are not, carried unchanged).
using ChildEnvironment = std::map<std::string, std::string, EnvNameOrder>;

// Where the two hosts differ in the variables they hand a command.
struct EnvConventions {
    bool translate_null_device;        // /dev/null and \\\\dev\\\\null become NUL
    std::string_view pager;            // GIT_PAGER and PAGER when absent
    std::string_view git_ssh_command;  // a command that fails at once
    bool names_ignore_case;            // PATH and Path are one variable
};

inline constexpr EnvConventions kWindowsEnv{
    .translate_null_device = true,
    .pager = "more.com",
    .git_ssh_command = "cmd /c exit 1",
    .names_ignore_case = true,
};
inline constexpr EnvConventions kPosixEnv{
    .translate_null_device = false,
    .pager = "cat",
    .git_ssh_command = "false",
    .names_ignore_case = false,
};

// An empty environment whose names compare as the host's do.
inline ChildEnvironment empty_environment(const EnvConventions& conv) {
    return ChildEnvironment(EnvNameOrder{conv.names_ignore_case});
}

// Where the Deny mode's proxy variables point unless told otherwise: a port only root can
// bind on POSIX. (Windows has no such port; the launcher gives one it holds itself.)
inline constexpr std::uint16_t kDeadPort = 9;
inline constexpr std::string_view kRestoreVariable = "__ORVANE_SANDBOX_ENV_RESTORE";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// "NAME=VALUE" entries as the OS lists them. The name ends at the first "=" after its
// first character, so Windows' per-drive entries ("=C:=C:\\x") keep their leading "=";
// an entry without such an "=" is skipped. Of two entries with one name, exact names keep
// the later; names that ignore case keep the first, which is the one the system's own
// lookup finds.
ChildEnvironment parse_environment_entries(const std::vector<std::string>& entries,
                                           const EnvConventions& conv);

// Both find the entry as the environment compares names; an entry found keeps its spelling.
void set(ChildEnvironment& env, std::string_view name, std::string_view value);
void set_if_absent(ChildEnvironment& env, std::string_view name, std::string_view value);

// Every mode: null-device paths (Windows) and pager defaults.
void apply_common_adjustments(ChildEnvironment& env, const EnvConventions& conv);

// Deny mode: offline switches and dead proxies (http://127.0.0.1:{dead_port}), written only
// where absent (but SBX_NONET_ACTIVE always).
void apply_deny_variables(ChildEnvironment& env, const EnvConventions& conv,
                          std::uint16_t dead_port = kDeadPort);

// The proxy variables in the order they are written, ending with the re-export script.
// existing_no_proxy: the value of NO_PROXY (exact name), if any.
EnvPairs proxy_environment(const ProxyPorts& ports,
                           std::optional<std::string_view> existing_no_proxy);

// "builtin export NAME='value'" items joined by "; ", single quotes escaped for a shell.
std::string env_restore_script(const EnvPairs& pairs);

// Proxy mode: every proxy variable pointed at the ports, then the git defaults.
// Fails, writing nothing, without ports.
Result<void> apply_proxy_variables(ChildEnvironment& env, const std::optional<ProxyPorts>& ports,
                                   const EnvConventions& conv);

}  // namespace sbx::core
