// Heap allocations of the whole program, counted so that benchmarks can report them per
// iteration (defined in decide_bench.cpp, which replaces the global operator new).
#pragma once

#include <atomic>

namespace sbx::bench {
extern std::atomic<long> g_allocations;
}
