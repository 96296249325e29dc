// Reading a handle to its end, for the files and pipes of the platform layer.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "orvane/win32/windows.hpp"

namespace sbx::platform::win32 {

// Everything up to the end of the file, or of the pipe when its writer closes it. More
// than max_bytes fails with "larger than {max_bytes} bytes"; a failed read with the
// system's text.
Result<std::string> read_all(HANDLE h, std::size_t max_bytes);

}  // namespace sbx::platform::win32
