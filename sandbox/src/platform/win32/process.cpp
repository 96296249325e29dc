#include "platform/process.hpp"

#include "platform/win32/windows.hpp"

namespace sbx::platform {

std::uint32_t current_pid() {
    return GetCurrentProcessId();
}

}  // namespace sbx::platform
