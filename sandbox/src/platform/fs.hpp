// Files named by UTF-8 paths.
#pragma once

#include <string>

#include "common/result.hpp"

namespace sbx::platform {

// The whole content of a file, or the system's error text.
Result<std::string> read_file(const std::string& path);

// Deletes a file; one already gone counts as deleted. A file that another process holds
// open is deleted as far as its holders' sharing allows: on Windows its name goes at once
// where the file system offers POSIX delete semantics, else when the last handle closes.
// Error: the system's text.
Result<void> remove_file(const std::string& path);

}  // namespace sbx::platform
