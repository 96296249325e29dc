// Files named by UTF-8 paths.
#pragma once

#include <string>

#include "common/result.hpp"

namespace sbx::platform {

// The whole content of a file, or the system's error text.
Result<std::string> read_file(const std::string& path);

// Deletes a file; false when it could not be deleted.
bool remove_file(const std::string& path);

}  // namespace sbx::platform
