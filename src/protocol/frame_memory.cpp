// Memory of the records: the one allocation point of the codecs, and the
// exported helpers that copy and release frames and release decoded model
// definitions.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "protocol/frame_codec.h"

namespace tzl {
namespace {

// Holds the hook that may veto allocations; null, the initial state, lets each request through to
// the heap.
std::atomic<AllocHook> allocHook{nullptr};

}  // namespace

bool AllocationAllowed(size_t bytes) {
    // Loaded once into a local so that the null test and the call use the same pointer even if
    // SetAllocHook swaps the hook in between.
    AllocHook hook = allocHook.load(std::memory_order_acquire);
    return !hook || hook(bytes);
}

// A null result means failure only when bytes is above 0. On a refusal or a failed realloc the old
// block stays allocated and still belongs to the caller, who must not overwrite the only pointer
// to it.
void* ResizeBlock(void* block, size_t bytes) {
    if (bytes == 0) {
        std::free(block);
        return nullptr;
    }
    if (!AllocationAllowed(bytes)) return nullptr;
    return std::realloc(block, bytes);
}

void* NewZeroedBlock(size_t bytes) {
    if (!AllocationAllowed(bytes)) return nullptr;
    return std::calloc(1, bytes);
}

void FreeBlock(void* block) { std::free(block); }

void SetAllocHook(AllocHook hook) { allocHook.store(hook, std::memory_order_release); }

namespace {

// Makes *to hold a copy of n entries, resizing it only when n differs from
// *count.  False when it cannot be resized.
template <typename T>
bool CopyArray(const T* from, int n, T** to, int* count) {
    if (n != *count) {
        void* block = ResizeBlock(*to, sizeof(T) * static_cast<size_t>(n));
        // Leaving here keeps the old array with its old count, so the pair still matches and
        // FreeFrame can release it. For n of 0 the null block is the expected result: going from 3
        // entries to 0 frees the array and stores null and 0.
        if (n > 0 && !block) return false;
        *to = static_cast<T*>(block);
        *count = n;
    }
    if (n > 0) std::memcpy(*to, from, sizeof(T) * static_cast<size_t>(n));
    return true;
}

bool CopyMarkerSet(const sMarkerSet& from, sMarkerSet* to) {
    std::memcpy(to->szName, from.szName, sizeof to->szName);
    return CopyArray(from.Markers, from.nMarkers, &to->Markers, &to->nMarkers) &&
           CopyArray(from.ExtraEntries, from.nExtraEntries, &to->ExtraEntries, &to->nExtraEntries);
}

bool CopyRigidBody(const sRigidBody& from, sRigidBody* to) {
    to->ID = from.ID;
    to->x = from.x;
    to->y = from.y;
    to->z = from.z;
    to->qx = from.qx;
    to->qy = from.qy;
    to->qz = from.qz;
    to->qw = from.qw;
    return CopyArray(from.Markers, from.nMarkers, &to->Markers, &to->nMarkers);
}

bool CopyWholeFrame(const sFrameOfMocapData& from, sFrameOfMocapData* to) {
    to->iFrame = from.iFrame;
    // Slots past the new count are not touched, so they keep their arrays for a later, larger
    // frame.
    to->nMarkerSets = from.nMarkerSets;
    for (int i = 0; i < from.nMarkerSets; ++i)
        if (!CopyMarkerSet(from.MarkerSets[i], &to->MarkerSets[i])) return false;
    if (!CopyArray(from.OtherMarkers, from.nOtherMarkers, &to->OtherMarkers, &to->nOtherMarkers)) return false;
    to->iCarriedValue = from.iCarriedValue;
    to->nRigidBodies = from.nRigidBodies;
    for (int j = 0; j < from.nRigidBodies; ++j)
        if (!CopyRigidBody(from.RigidBodies[j], &to->RigidBodies[j])) return false;
    return true;
}

}  // namespace
}  // namespace tzl

int TirzelHelper::CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* destination) {
    // The destination must be zeroed or hold an earlier frame, because its array pointers are
    // handed to realloc.
    if (!destination || !tzl::FrameIsReadable(source)) return -1;
    if (source == destination) return 0;
    if (!tzl::CopyWholeFrame(*source, destination)) {
        // A half-copied frame is emptied rather than left mixing old and new values.
        FreeFrame(destination);
        return TZL_ERR_NO_MEMORY;
    }
    return 0;
}

int TirzelHelper::FreeFrame(sFrameOfMocapData* frame) {
    if (!frame) return -1;
    // Walks the whole fixed array, not just nMarkerSets: after a frame of 5 sets is overwritten by
    // one of 2, slots 2 to 4 still own memory.
    for (sMarkerSet& set : frame->MarkerSets) {
        tzl::FreeBlock(set.Markers);
        tzl::FreeBlock(set.ExtraEntries);
    }
    tzl::FreeBlock(frame->OtherMarkers);
    for (sRigidBody& body : frame->RigidBodies) tzl::FreeBlock(body.Markers);
    // The frame itself belongs to the caller; zeroed, it can be freed again or reused as a
    // destination.
    std::memset(frame, 0, sizeof *frame);
    return 0;
}

int TirzelHelper::FreeBodyDefs(sMocapModels* models) {
    if (!models) return 0;
    int n = models->nModels < 0 ? 0 : models->nModels > TZL_MAX_MODELS ? TZL_MAX_MODELS : models->nModels;
    // Texts are not freed one by one, since in a decoded record they point into pRawData. Unlike
    // FreeFrame, this also frees the record, which must therefore come from the heap.
    for (int i = 0; i < n; ++i) {
        tzl::FreeBlock(models->Models[i].MarkerNames);
        tzl::FreeBlock(models->Models[i].ValueNames);
        tzl::FreeBlock(models->Models[i].Values);
    }
    tzl::FreeBlock(models->pRawData);
    tzl::FreeBlock(models);
    return 0;
}
