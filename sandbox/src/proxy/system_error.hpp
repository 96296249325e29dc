// The operating system's text for one of its error codes, the only platform-specific piece of
// the upstream layer.
#pragma once

#include <string>

namespace sbx::net::detail {

// "{system message} (os error {code})": strerror on POSIX, FormatMessage on Windows.
std::string system_error_text(int code);

}  // namespace sbx::net::detail
