// Files named by UTF-8 paths.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace sbx::platform {

// The whole content of a file, or the system's error text.
Result<std::string> read_file(const std::string& path);

// The whole content of a regular file of at most max_bytes. Anything else fails without
// waiting or reading on: a FIFO or a device ("not a regular file"), a directory, a file
// that is or grows larger ("larger than {max_bytes} bytes"), or the system's error text.
Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);

// Deletes a file; one already gone counts as deleted. A file that another process holds
// open is deleted as far as its holders' sharing allows: on Windows its name goes at once
// where the file system offers POSIX delete semantics, else when the last handle closes.
// Error: the system's text.
Result<void> remove_file(const std::string& path);

}  // namespace sbx::platform
