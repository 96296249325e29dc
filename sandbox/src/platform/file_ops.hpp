// The few file operations of the launcher: directories with their parents, attribute
// queries and small files written whole. Errors carry the system's text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace sbx::platform {

// Creates the directory and any missing parents; an existing directory is no error.
Result<void> create_directories(const std::string& path);

// True when the path's attributes can be read (it exists, whatever it is).
bool path_exists(const std::string& path);

bool is_directory(const std::string& path);

// Creates the file, or truncates an existing one, and writes the bytes. executable: the
// POSIX mode 0755 (regardless of the umask); ignored on Windows. The handle is never
// inheritable.
Result<void> write_whole_file(const std::string& path, std::string_view bytes, bool executable);

}  // namespace sbx::platform
