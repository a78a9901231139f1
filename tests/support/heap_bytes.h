// Bytes the program has allocated and not yet freed, from the statistics
// of the allocator in use: a sanitizer's, or glibc's.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "support/sanitized.h"

#if defined(TZL_TEST_SANITIZED)
#include <sanitizer/allocator_interface.h>
#define TZL_TEST_HEAP_BYTES_KNOWN 1
#elif defined(__GLIBC__)
#include <malloc.h>
#define TZL_TEST_HEAP_BYTES_KNOWN 1
#endif

namespace tzl_test {

// 0 where neither statistic exists; tests skip there (TZL_TEST_HEAP_BYTES_KNOWN).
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
