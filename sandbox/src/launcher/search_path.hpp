// The child's command search settings: the shim directory first on PATH and, on Windows,
// the batch extensions first in PATHEXT.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/env/child_environment.hpp"
#include "launcher/host_conventions.hpp"

namespace sbx::launcher {

// PATH becomes the directory, the separator and the previous search path, unless the
// directory already comes first. The previous search path is the entry PATH (found, and
// written back, as the environment compares names: on Windows an inherited Path), else
// own_path (the launcher's own PATH, as the OS looks it up), else empty.
void prepend_search_path(core::ChildEnvironment& env, std::string_view dir,
                         const std::optional<std::string>& own_path, const HostConventions& host);

// PATHEXT with the first .BAT and the first .CMD (any case) moved to the front, other
// copies of them and empty pieces dropped. The previous list is the entry PATHEXT (as the
// environment compares names), else own_pathext, else ".COM;.EXE;.BAT;.CMD".
void promote_batch_extensions(core::ChildEnvironment& env,
                              const std::optional<std::string>& own_pathext);

}  // namespace sbx::launcher
