// The deny shims: stubs for ssh and scp that fail at once, in a directory of the user's
// profile that the child's PATH lists first. Shared by every run under the profile.
#pragma once

#include <string>

#include "common/result.hpp"
#include "launcher/host_conventions.hpp"

namespace sbx::launcher {

// Creates the shim directory in the profile and every missing stub (an existing file is
// left as it is, whatever it holds). Returns the directory; "no home dir" without a
// profile, the system's text when the directory or a stub cannot be made.
Result<std::string> ensure_deny_shims(const HostConventions& host = native_host());

// Like ensure_deny_shims, for a given profile directory.
Result<std::string> ensure_deny_shims_in(const std::string& profile, const HostConventions& host);

// Deletes stubs named after download tools that earlier versions left; errors are ignored.
void remove_stale_tool_shims(const std::string& dir, const HostConventions& host = native_host());

std::string join_path(const std::string& dir, std::string_view name, const HostConventions& host);

}  // namespace sbx::launcher
