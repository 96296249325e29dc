// The program's entry: the command line and the run modes.
#pragma once

#include <string>
#include <vector>

namespace sbx {

// Runs the program with its arguments (the first is the program's own name) and
// returns the process exit code.
int run_program(const std::vector<std::string>& args);

}  // namespace sbx
