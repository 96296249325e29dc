// What a run looks like on each host family: the same steps, these texts and rules.
// Both tables are plain data so that tests can check either on any host.
#pragma once

#include <array>
#include <string_view>

#include "core/env/child_environment.hpp"
#include "platform/host.hpp"

namespace sbx::launcher {

struct HostConventions {
    core::EnvConventions env;
    char path_separator;           // between entries of PATH
    char dir_separator;            // between a directory and a file name
    bool path_ignores_ascii_case;  // comparing the first PATH entry with the shim directory
    bool has_pathext;              // PATHEXT is edited
    std::array<std::string_view, 4> stub_files;  // empty names are unused
    std::string_view stub_content;
    bool stub_executable;
    // Stubs that are programs (platform::deny_stub_program), for processes that start a
    // program by name without the shell's search rules; empty names are unused.
    std::array<std::string_view, 2> program_stubs;
    std::array<std::string_view, 4> stale_files;  // removed when present; empty names unused
    std::string_view proxy_note;
    std::string_view spawn_function;  // names the failed call in "{function} failed: {code}"
};

inline constexpr HostConventions kWindowsHost{
    .env = core::kWindowsEnv,
    .path_separator = ';',
    .dir_separator = '\\',
    .path_ignores_ascii_case = true,
    .has_pathext = true,
    .stub_files = {"ssh.bat", "ssh.cmd", "scp.bat", "scp.cmd"},
    .stub_content = "@echo off\r\nexit /b 1\r\n",
    .stub_executable = false,
    .program_stubs = {"ssh.exe", "scp.exe"},
    .stale_files = {"curl.bat", "curl.cmd", "wget.bat", "wget.cmd"},
    .proxy_note =
        "sandbox: note - on Windows, network filtering is via proxy env vars only (no "
        "kernel egress block)",
    .spawn_function = "CreateProcessW",
};

inline constexpr HostConventions kPosixHost{
    .env = core::kPosixEnv,
    .path_separator = ':',
    .dir_separator = '/',
    .path_ignores_ascii_case = false,
    .has_pathext = false,
    .stub_files = {"ssh", "scp", "", ""},
    .stub_content = "#!/bin/sh\nexit 1\n",
    .stub_executable = true,
    .program_stubs = {"", ""},
    .stale_files = {"curl", "wget", "", ""},
    .proxy_note =
        "sandbox: note - network filtering is via proxy env vars only (no kernel egress "
        "block)",
    .spawn_function = "posix_spawn",
};

inline constexpr const HostConventions& native_host() {
    return platform::kHostWindows ? kWindowsHost : kPosixHost;
}

inline constexpr std::string_view kShimDirName = ".sbx-denybin";
inline constexpr std::string_view kLogDirName = ".orvane-sandbox";
inline constexpr std::string_view kLogFileName = "sandbox_commands.native.log";

}  // namespace sbx::launcher
