// Counts every heap allocation the process makes: the program that links
// alloc_counter.cpp replaces malloc, calloc, realloc and the global
// operator new with counting versions.
#pragma once

#include <cstdint>

namespace tzl_bench {

// Allocations so far: malloc, calloc, realloc to a nonzero size, operator new.
uint64_t AllocationCount();

}  // namespace tzl_bench
