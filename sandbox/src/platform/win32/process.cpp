// Windows side of platform/process.hpp: facts about the running process.
#include "platform/process.hpp"

#include "orvane/win32/windows.hpp"

namespace sbx::platform {

std::uint32_t current_pid() {
    return GetCurrentProcessId();
}

// Standard handles are checked where they are used (GetStdHandle in the launcher); Windows
// has no signal dispositions to restore.
void init_process() {}

}  // namespace sbx::platform
