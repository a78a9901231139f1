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
        Count() = 0;
        FailAt() = failAt;
        tzl::SetAllocHook(&AllocCounter::Hook);
    }
    ~AllocCounter() { tzl::SetAllocHook(nullptr); }
    AllocCounter(const AllocCounter&) = delete;
    AllocCounter& operator=(const AllocCounter&) = delete;

    // Allocations asked for so far, refused ones included.
    int Allocations() const { return Count(); }
    void Reset(int failAt = -1) {
        Count() = 0;
        FailAt() = failAt;
    }

private:
    static bool Hook(size_t) { return Count()++ != FailAt(); }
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
