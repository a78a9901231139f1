// TZL_TEST_SANITIZED is defined in builds under AddressSanitizer or
// ThreadSanitizer, with GCC or clang.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TZL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TZL_TEST_SANITIZED 1
#endif
#endif
