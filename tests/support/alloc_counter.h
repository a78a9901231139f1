// Counts the allocations that the library makes for its records (frame and
// model-definition arrays, model-definition records, SpaceTime arrays) and
// can make one of them fail.  Install one per test; it removes its hook when
// it goes.  Not for tests that run library threads concurrently.
#pragma once

#include <cstddef>

#include "protocol/record_memory.h"

namespace tzl_test {

class AllocCounter {
public:
    // failAt: index (from 0) of the allocation to refuse; -1 refuses none.
    explicit AllocCounter(int failAt = -1) {
        Reset(failAt);
        tzl::SetAllocHook(&AllocCounter::Hook);
    }
    ~AllocCounter() { tzl::SetAllocHook(nullptr); }
    AllocCounter(const AllocCounter&) = delete;
    AllocCounter& operator=(const AllocCounter&) = delete;

    // Allocations asked for so far, refused ones included.
    int Allocations() const { return Count(); }
    // Bytes of the largest allocation asked for so far.
    size_t Largest() const { return LargestBytes(); }
    void Reset(int failAt = -1) {
        Count() = 0;
        FailAt() = failAt;
        LargestBytes() = 0;
    }

private:
    static bool Hook(size_t bytes) {
        if (bytes > LargestBytes()) LargestBytes() = bytes;
        return Count()++ != FailAt();
    }
    static size_t& LargestBytes() {
        static size_t n = 0;
        return n;
    }
    static int& Count() {
        static int n = 0;
        return n;
    }
    static int& FailAt() {
        static int n = -1;
        return n;
    }
};

}  // namespace tzl_test
