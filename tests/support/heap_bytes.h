// Bytes the program has allocated and not yet freed, from the statistics
// of the allocator in use: a sanitizer's, or glibc's.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "support/sanitized.h"

#if defined(TZL_TEST_SANITIZED)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tzl_test {

#if defined(TZL_TEST_SANITIZED) || defined(__GLIBC__)
constexpr bool kHeapBytesKnown = true;
#else
constexpr bool kHeapBytesKnown = false;
#endif

// 0 where neither statistic exists (kHeapBytesKnown is false there).
inline size_t HeapBytesInUse() {
#if defined(TZL_TEST_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

}  // namespace tzl_test
