// The system's text for an errno value.
#pragma once

#include <string>

namespace sbx::platform::posix {

// strerror's text followed by " (os error {code})".
std::string error_text(int code);

// strerror's text alone.
std::string plain_error_text(int code);

}  // namespace sbx::platform::posix
