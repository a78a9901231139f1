/*
 * Routes the global new and delete through malloc and free, with a per-thread flag that a guard
 * object sets and clears to make new throw.
 */
#include "allocation/refused_allocation.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool refused = false;
}

void* operator new(std::size_t bytes) {
    // malloc(0) may give null, so a request for zero bytes asks for one.
    if (!refused)
        if (void* block = std::malloc(bytes ? bytes : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace tzl_test {
RefusedAllocations::RefusedAllocations() { refused = true; }
RefusedAllocations::~RefusedAllocations() { refused = false; }
}  // namespace tzl_test
