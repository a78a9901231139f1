// Takes every sample a reader holds, on loan, and hands each valid one to
// a function: the loop that the test subscriber and the benchmark share.
#pragma once

#include <dds/dds.h>

namespace dds_bridge {

template <typename Sample, typename Use>
void TakeEach(dds_entity_t reader, Use use) {
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    int count;
    while ((count = dds_take(reader, samples, infos, 16, 16)) > 0) {
        for (int i = 0; i < count; ++i)
            if (infos[i].valid_data) use(*static_cast<const Sample*>(samples[i]));
        dds_return_loan(reader, samples, count);
    }
}

}  // namespace dds_bridge
