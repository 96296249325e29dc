// The program's entry: the command line and the run modes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sbx {

// Runs the program with its arguments (the first is the program's own name) and
// returns the process exit code.
int run_program(const std::vector<std::string>& args);

// Writes "Error: {message}" and a line feed to standard error; returns the exit code 1.
int report(std::string_view message);

}  // namespace sbx
