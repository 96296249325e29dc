// Words (of the command, or of the proxy process) as one Windows command line that the
// usual argument splitting (backslashes before quotes, quoted white space) turns back into
// the same words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sbx::net {

// The word unchanged, or quoted when it is empty or holds a double quote or white space.
std::string quote_argument(std::string_view word);

// The quoted words joined by single spaces.
std::string build_command_line(const std::vector<std::string>& words);

}  // namespace sbx::net
