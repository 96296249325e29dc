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

// Creates the directory (with missing parents) as a private folder of the user: POSIX mode
// 0700 whatever the umask. An existing entry must be a directory that is not a link and,
// on POSIX, owned by this user and writable by nobody else; the error names the path and
// what is wrong with it, e.g. "unusable profile entry /h/.x: writable by other users".
Result<void> create_private_directory(const std::string& path);

// Fails with "unusable profile entry {path}: a symbolic link" when the path itself is a
// symbolic link (a reparse point on Windows); anything else, or nothing, passes.
Result<void> refuse_link(const std::string& path);

// Creates the file with the bytes unless an entry of that name exists, which is left as it
// is, whatever it is (a link included: no link is ever followed). The file is written under
// a temporary name and moved into place without replacing anything, so that it appears
// whole or not at all. executable: POSIX mode 0755, else 0644, regardless of the umask.
Result<void> create_file_once(const std::string& path, std::string_view bytes, bool executable);

// Creates the file, or truncates an existing one, and writes the bytes. executable: the
// POSIX mode 0755 (regardless of the umask); ignored on Windows. The handle is never
// inheritable.
Result<void> write_whole_file(const std::string& path, std::string_view bytes, bool executable);

}  // namespace sbx::platform
