// The words of command lines as the system sees them, so that tests can let the OS judge
// our quoting and read what a started process received.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sbx::platform {

// Windows: the words CommandLineToArgvW finds in the line, as WTF-8. POSIX: none; there a
// process receives its words one by one and no system function splits a line.
std::optional<std::vector<std::string>> split_command_line(std::string_view line);

// The words this process was started with, its own name first, as the system keeps them:
// Windows splits its command line; Linux reads /proc/self/cmdline.
std::vector<std::string> own_arguments();

}  // namespace sbx::platform
