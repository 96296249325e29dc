#include "platform/memory.hpp"

namespace sbx::platform {

void release_free_memory() {}

}  // namespace sbx::platform
