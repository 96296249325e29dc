// The program and command line that start the command words.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/launch.hpp"

namespace sbx::launcher {

// Fills launch.words, launch.command_line and launch.application from the words and
// launch.working_directory, which the caller sets first. The words are quoted for
// the C runtime's splitting, and the first is left for CreateProcessW to find. When what it
// would find is a batch file, Windows would run it through cmd.exe with that command line,
// whose quoting cmd.exe reads otherwise (a "&" in a quoted word would start a command of its
// own): cmd.exe from the system folder is then started explicitly, with a line quoted for
// it, and an argument it cannot pass is refused, as is a batch file that cannot be located.
Result<void> prepare_command(platform::ChildLaunch& launch, const std::vector<std::string>& words);

}  // namespace sbx::launcher
