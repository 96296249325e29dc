// The child's environment written out for the OS: ordered as Windows keeps its blocks.
#pragma once

#include <string>
#include <vector>

#include "core/env/child_environment.hpp"

namespace sbx::core {

// The child's environment as the "NAME=VALUE" entries of its block (the own process's
// environment is platform::own_environment): ordered by the upper-cased name (UTF-8 bytes,
// shorter first on a common prefix), equal upper-cased names by their exact bytes: PATH
// before Path.
std::vector<std::string> block_entries(const ChildEnvironment& env);

// The entries as one UTF-16 block: each ended by a NUL, the block by one more NUL.
std::u16string build_environment_block(const ChildEnvironment& env);

}  // namespace sbx::core
