// Counts heap allocations made through operator new, for benchmarks that
// report allocations per operation. A program that counts links
// bench/alloc_count.cc, which replaces the global operator new and delete.
#pragma once

#include <atomic>

namespace bench {

inline std::atomic<long> g_allocations{0};

}  // namespace bench
