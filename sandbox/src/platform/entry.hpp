// The program's entry point belongs to the platform layer, which knows how the host hands
// over the arguments: wmain with UTF-16 words split by the C runtime's rules on Windows,
// main with bytes elsewhere. It puts the process and the console into a known state, then
// calls program_main with the words as UTF-8. Linked into the program only, not into tests.
#pragma once

#include <string>
#include <vector>

namespace sbx {

// Defined by the program (main/main.cpp); returns its exit code.
int program_main(const std::vector<std::string>& arguments);

}  // namespace sbx
