// Heap allocations of the whole program, counted so that a test can show a path allocates
// nothing and a benchmark can report allocations per iteration. Linking alloc_counter.cpp
// (the sbx_alloc_counter target) replaces the global operator new; only deltas are
// meaningful.
#pragma once

namespace sbx::heap {

long allocations();

}  // namespace sbx::heap
