// Counting a stream's frames: the codec's counter behind a C handle, so that
// the bindings count exactly as the tools do.
#include <new>

#include "capi/results.h"
#include "internal/tirzel_codec.h"
#include "tirzel.h"

struct tzl_frame_counter {
    tzl_codec::FrameCounter counter;
};

int TZL_CALL tzl_frame_counter_open(tzl_frame_counter** counter) {
    if (!counter) return tzl::capi::Failed(TZL_E_ARGUMENT);
    *counter = new (std::nothrow) tzl_frame_counter;
    // On a failed allocation *counter has already become null, so the caller never keeps an old
    // handle by mistake.
    return *counter ? TZL_OK : tzl::capi::Failed(TZL_E_NO_MEMORY);
}

void TZL_CALL tzl_frame_counter_free(tzl_frame_counter* counter) { delete counter; }

// A null counter gives -1 and notes no failure, unlike the calls that go through Failed.
int TZL_CALL tzl_frame_counter_count(tzl_frame_counter* counter, int32_t frame_number) {
    if (!counter) return -1;
    switch (counter->counter.Count(frame_number)) {
    case tzl_codec::FrameOrder::Newest: return TZL_FRAME_NEWEST;
    case tzl_codec::FrameOrder::Late: return TZL_FRAME_LATE;
    case tzl_codec::FrameOrder::Duplicate: break;
    }
    // Duplicate leaves the switch by break and ends here, so every path returns a value.
    return TZL_FRAME_DUPLICATE;
}

void TZL_CALL tzl_frame_counter_new_run(tzl_frame_counter* counter) {
    if (counter) counter->counter.StartNewRun();
}

int TZL_CALL tzl_frame_counter_read(const tzl_frame_counter* counter, tzl_frame_counts* counts) {
    if (!counter || !counts) return tzl::capi::Failed(TZL_E_ARGUMENT);
    // got refers to the counter's own totals, not to a snapshot, and no lock is taken here;
    // delivered is computed by Delivered() while the other fields are plain copies.
    const tzl_codec::FrameCounts& got = counter->counter.Counts();
    counts->received = got.received;
    counts->delivered = got.Delivered();
    counts->missing = got.missing;
    counts->late = got.late;
    counts->duplicated = got.duplicated;
    counts->restarts = got.restarts;
    counts->gaps = got.gaps;
    counts->newest = got.newest;
    return TZL_OK;
}
