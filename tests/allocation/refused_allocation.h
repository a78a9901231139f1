// This test program replaces the global operator new, so that a test can
// make every allocation of its own thread fail, as a process out of memory
// would.  Other threads allocate as usual.  The nothrow forms of new go
// through the replaced one and give null.
#pragma once

namespace tzl_test {

// While one exists, every operator new on the constructing thread throws
// std::bad_alloc.
class RefusedAllocations {
public:
    RefusedAllocations();
    ~RefusedAllocations();
    RefusedAllocations(const RefusedAllocations&) = delete;
    RefusedAllocations& operator=(const RefusedAllocations&) = delete;
};

}  // namespace tzl_test
