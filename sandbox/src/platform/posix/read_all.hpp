// Reading a descriptor or handle to its end, for the files and streams of the platform layer.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"

namespace sbx::platform::posix {

// Everything up to the end of the stream; interrupted reads are retried. More than
// max_bytes fails with "larger than {max_bytes} bytes"; a failed read with the system's text.
Result<std::string> read_all(int fd, std::size_t max_bytes);

}  // namespace sbx::platform::posix
