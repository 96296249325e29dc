// The system's text for its own error codes, in the form the product prints them.
#pragma once

#include <string>

namespace sbx::platform {

// "{system message} (os error {code})": strerror's text on POSIX (an errno value),
// FormatMessage's on Windows (a Win32 or Winsock error code).
std::string error_text(int code);

// The same for the calling thread's last error: errno on POSIX, GetLastError() on Windows.
std::string last_error_text();

}  // namespace sbx::platform
