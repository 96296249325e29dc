// Facts about the running process.
#pragma once

#include <cstdint>

namespace sbx::platform {

std::uint32_t current_pid();

}  // namespace sbx::platform
