// Words (of the command, or of the proxy process) as one Windows command line that the
// usual argument splitting (backslashes before quotes, quoted white space) turns back into
// the same words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sbx::net {

// The word unchanged, or quoted when it is empty or holds a double quote or white space.
std::string quote_argument(std::string_view word);

// The quoted words joined by single spaces.
std::string build_command_line(const std::vector<std::string>& words);

// Whether Windows runs this program file through cmd.exe: its name ends in ".bat" or ".cmd"
// (any case) once the dots and spaces that Windows drops from the end of a name are gone.
bool is_batch_file(std::string_view path);

// The command line that has `interpreter` (cmd.exe) run the batch file `script` with `args`
// so that the script's %1, %2, ... are the arguments as cmd.exe quotes them: no argument can
// end the command, redirect, pipe or expand a variable, and a program the script hands %*
// on to splits them back into the same words. cmd.exe cannot pass a line break or NUL at
// all; such an argument (or a script name no file can have) is refused.
Result<std::string> build_batch_command_line(std::string_view interpreter, std::string_view script,
                                             const std::vector<std::string>& args);

}  // namespace sbx::net
