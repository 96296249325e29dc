// The process's own environment, read by name.
#pragma once

#include <optional>
#include <string>

namespace sbx::platform {

// The value of a variable as UTF-8, or none when it is absent (or, on Windows, not valid UTF-16).
std::optional<std::string> get_env(const std::string& name);

// The value exactly as the process holds it, or none when it is absent. Windows: the UTF-16
// units as WTF-8, so that a value holding an unpaired surrogate (which get_env cannot give)
// survives unit for unit; POSIX: the bytes, as get_env gives them.
std::optional<std::string> get_env_raw(const std::string& name);

// The search path the system uses when PATH is not set: POSIX confstr(_CS_PATH); none on
// Windows, where a missing PATH stays missing.
std::optional<std::string> default_search_path();

// True when the variable is present with any value, an empty one included.
bool has_env(const std::string& name);

}  // namespace sbx::platform
