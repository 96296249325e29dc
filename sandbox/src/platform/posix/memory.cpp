#include "platform/memory.hpp"

#include <malloc.h>

namespace sbx::platform {

void release_free_memory() {
    malloc_trim(0);
}

}  // namespace sbx::platform
