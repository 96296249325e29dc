// POSIX side of platform/memory.hpp: unused memory handed back to the system.
#include "platform/memory.hpp"

#include <malloc.h>

namespace sbx::platform {

void release_free_memory() {
    malloc_trim(0);
}

}  // namespace sbx::platform
