// Windows side of platform/memory.hpp: unused memory handed back to the system.
#include "platform/memory.hpp"

namespace sbx::platform {

void release_free_memory() {}

}  // namespace sbx::platform
