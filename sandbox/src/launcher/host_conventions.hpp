// What a run looks like on each host family: the same steps, these texts and rules.
// Both tables are plain data so that tests can check either on any host.
#pragma once

#include <array>
#include <string_view>

#include "core/env/child_environment.hpp"
#include "platform/host.hpp"

namespace sbx::launcher {

struct HostConventions {
    net::EnvConventions env;
    char path_separator;              // between entries of PATH
    char dir_separator;               // between a directory and a file name
    bool path_ignores_ascii_case;     // comparing the first PATH entry with the shim directory
    bool has_pathext;                 // PATHEXT is edited
    std::array<std::string_view, 4> stub_files;   // empty names are unused
    std::string_view stub_content;
    bool stub_executable;
    std::array<std::string_view, 4> stale_files;  // removed when present; empty names unused
    std::string_view proxy_note;
    std::string_view spawn_function;  // names the failed call in "{function} failed: {code}"
};

inline constexpr HostConventions kWindowsHost{
    net::kWindowsEnv,
    ';',
    '\\',
    true,
    true,
    {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"},
    "@echo off\r\nexit /b 1\r\n",
    false,
    {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd"},
    "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress "
    "block)",
    "CreateProcessW",
};

inline constexpr HostConventions kPosixHost{
    net::kPosixEnv,
    ':',
    '/',
    false,
    false,
    {"ssh", "scp", "", ""},
    "#!/bin/sh\nexit 1\n",
    true,
    {"curl", "wget", "", ""},
    "sandbox: note - network filtering is via proxy env vars only (no kernel egress block)",
    "posix_spawn",
};

inline constexpr const HostConventions& native_host() {
    return platform::kHostWindows ? kWindowsHost : kPosixHost;
}

inline constexpr std::string_view kShimDirName = ".sbx-denybin";
inline constexpr std::string_view kLogDirName = ".orvane-sandbox";
inline constexpr std::string_view kLogFileName = "sandbox_commands.native.log";

}  // namespace sbx::launcher
