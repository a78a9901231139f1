// Decodes arbitrary bytes as a TZL_MODELDEF payload.  A record that comes
// back must keep every text inside its payload copy, leave the unused slots
// empty, and encode back to exactly the bytes it was read from; it is then
// released (LeakSanitizer checks that nothing stays behind).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TirzelLib.h"
#include "protocol/model_codec.h"

namespace {

sPacket packet;

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckText(const sMocapModels& m, const char* text, size_t size) {
    Check(text >= m.pRawData && text < m.pRawData + size);
    Check(std::memchr(text, 0, static_cast<size_t>(m.pRawData + size - text)) != nullptr);
}

void CheckRecord(const sMocapModels& m, size_t size) {
    Check(m.nModels >= 0 && m.nModels <= TZL_MAX_MODELS);
    for (int i = 0; i < TZL_MAX_MODELS; ++i) {
        const sModelDef& d = m.Models[i];
        if (i >= m.nModels) {
            Check(!d.szName && !d.MarkerNames && !d.ValueNames && !d.Values);
            continue;
        }
        CheckText(m, d.szName, size);
        for (int k = 0; k < d.nMarkerNames; ++k) CheckText(m, d.MarkerNames[k], size);
        for (int k = 0; k < d.nNamedValues; ++k) CheckText(m, d.ValueNames[k], size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65535) return 0;
    sMocapModels* m = tzl::ParsePacket_MocapModels(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (!m) return 0;
    CheckRecord(*m, size);
    if (tzl::EncodeModels(m, &packet) == 0) {
        Check(packet.nDataBytes <= size);
        Check(std::memcmp(packet.Data, data, packet.nDataBytes) == 0);
    } else {
        Check(size > TZL_MAX_PAYLOAD);
    }
    Check(TirzelHelper::FreeBodyDefs(m) == 0);
    return 0;
}
