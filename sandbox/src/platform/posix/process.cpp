#include "platform/process.hpp"

#include <unistd.h>

namespace sbx::platform {

std::uint32_t current_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace sbx::platform
