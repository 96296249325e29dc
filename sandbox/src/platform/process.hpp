// Facts about the running process.
#pragma once

#include <cstdint>

namespace sbx::platform {

std::uint32_t current_pid();

// Puts the process into a known state whatever the host started it with. POSIX: a closed
// standard descriptor (0, 1 or 2) is opened on the null device, so that no file we open
// later takes its number and receives our diagnostics; SIGCHLD gets its default action, so
// that our children can be waited for; SIGPIPE is ignored, so that writing to a reader that
// has gone away is an error of that write and not the end of the run. Call once at start.
void init_process();

}  // namespace sbx::platform
