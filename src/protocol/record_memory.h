// The one allocation point of the records: every array and block that the
// frame and model-definition codecs, the frame helpers and SpaceTime make
// is allowed here first, so that tests can count allocations and make any
// one of them fail.
#pragma once

#include <cstddef>

namespace tzl {

// Resizes a block owned by a record to `bytes` (0 releases it and gives
// null).  On failure returns null and leaves the old block as it was.
void* ResizeBlock(void* block, size_t bytes);
// A new zeroed block of `bytes`, or null.
void* NewZeroedBlock(size_t bytes);
void FreeBlock(void* block);

// False when the installed hook refuses an allocation of `bytes`; callers
// that allocate by other means (SpaceTime's array new) ask it first.
bool AllocationAllowed(size_t bytes);

// Test observation point: when set, called before every allocation made
// through this header; returning false makes that allocation fail.  Null
// (the default) allows every allocation.
using AllocHook = bool (*)(size_t bytes);
void SetAllocHook(AllocHook hook);

}  // namespace tzl
