// Words (of the command, or of the proxy process) as one Windows command line that the
// usual argument splitting (backslashes before quotes, quoted white space) turns back into
// the same words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace sbx::core {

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
// all; such an argument (or a script name no file can have) is refused, and so is a line
// longer than cmd.exe reads (kCmdLineLimit UTF-16 units, which escaping "%" can reach).
Result<std::string> build_batch_command_line(std::string_view interpreter, std::string_view script,
                                             const std::vector<std::string>& args);

// The longest command line cmd.exe reads:
// https://learn.microsoft.com/troubleshoot/windows-client/shell-experience/command-line-string-limitation
inline constexpr std::size_t kCmdLineLimit = 8191;

// Windows: the program named relative to a directory of its own ("sub\tool.exe", ".\a.bat",
// "..\x"), joined to the run's working directory; CreateProcessW would take it relative to
// the launcher's folder instead. None for a bare name (searched), a full path (a UNC one
// included), and the forms that name the root or a drive of their own ("\tool.exe",
// "D:tool.exe"), which keep the meaning the system gives them.
std::optional<std::string> program_in_directory(std::string_view program,
                                                std::string_view directory);

}  // namespace sbx::core
