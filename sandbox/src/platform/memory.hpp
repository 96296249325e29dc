// Handing memory the process no longer uses back to the system.
#pragma once

namespace sbx::platform {

// Returns the heap's free pages to the system. glibc's allocator keeps what was freed in its
// arenas for reuse and gives back only the top of each heap, so a proxy that served a burst of
// connections keeps the burst's pages after they have all ended. Windows: nothing is done (its
// heap decommits large free ranges by its own policy).
void release_free_memory();

}  // namespace sbx::platform
