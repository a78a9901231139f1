/*
 * Converts model definitions between an sMocapModels record and a packet payload. Encoding
 * validates the whole record first, then writes it through one ByteWriter, and gives the packet
 * its id and size only once everything has fitted. Decoding copies the payload into a new zeroed
 * record and reads from that copy, so names are pointers into it rather than separate blocks. A
 * decoding failure at any depth returns false up to ParsePacket_MocapModels, which releases the
 * partly filled record in one place.
 */
#include "protocol/model_codec.h"

#include <cstdint>
#include <cstring>

#include "helpers/trace.h"
#include "protocol/byte_io.h"
#include "protocol/frame_codec.h"
#include "protocol/packet.h"

namespace tzl {
namespace {

constexpr size_t kCountBytes = 4;
constexpr size_t kNamedValueMinBytes = 5;  // an empty name's NUL and the value

// ---- Encoding ----

bool TextsPresent(char* const* texts, int n) {
    if (n > 0 && !texts) return false;
    for (int k = 0; k < n; ++k)
        if (!texts[k]) return false;
    return true;
}

bool ModelIsReadable(const sModelDef& model) {
    if (!model.szName || model.nMarkerNames < 0 || model.nNamedValues < 0) return false;
    // Values needs its own test, as TextsPresent below covers only the two arrays of names.
    if (model.nNamedValues > 0 && !model.Values) return false;
    return TextsPresent(model.MarkerNames, model.nMarkerNames) && TextsPresent(model.ValueNames, model.nNamedValues);
}

bool ModelsAreReadable(const sMocapModels* models) {
    // The range test comes before the loop, which indexes Models by this count.
    if (!models || models->nModels < 0 || models->nModels > TZL_MAX_MODELS) return false;
    for (int i = 0; i < models->nModels; ++i)
        if (!ModelIsReadable(models->Models[i])) return false;
    return true;
}

// A text must end within the room left, so no text is read further than
// the payload could hold.
bool PutText(ByteWriter& w, const char* text) { return w.PutText(text, TZL_MAX_PAYLOAD - w.Size()); }

bool PutModel(ByteWriter& w, const sModelDef& model) {
    PutText(w, model.szName);
    w.PutI32(model.nMarkerNames);
    // Testing Ok() in the loop stops at the first item that does not fit, instead of walking the
    // rest of a large count. The results of single writes are dropped because Ok() is returned at
    // the end.
    for (int k = 0; k < model.nMarkerNames && w.Ok(); ++k) PutText(w, model.MarkerNames[k]);
    w.PutI32(model.nNamedValues);
    for (int k = 0; k < model.nNamedValues && w.Ok(); ++k) {
        PutText(w, model.ValueNames[k]);
        w.PutI32(model.Values[k]);
    }
    return w.Ok();
}

// ---- Decoding ----

// The reader runs over the record's own copy, so a text it finds is a
// position inside raw.
bool GetText(ByteReader& r, char* raw, char** text) {
    const char* found;
    if (!r.GetText(&found, r.Remaining())) return false;
    *text = raw + (found - raw);
    return true;
}

// Reads a count of entries that take at least minBytes each.
bool GetCount(ByteReader& r, size_t minBytes, int32_t* count) {
    if (!r.GetI32(count)) return false;
    // Bounds the count by what the payload can still hold before anything is allocated for it:
    // with 12 bytes left and 5 per entry, 2 passes and 3 is refused. Dividing avoids the overflow
    // a multiplication could have, and the sign test must precede the cast.
    return *count >= 0 && static_cast<size_t>(*count) <= r.Remaining() / minBytes;
}

template <typename T>
bool NewArray(T** array, int n) {
    // The pointer keeps the null it has from the zeroed record.
    if (n == 0) return true;
    *array = static_cast<T*>(NewZeroedBlock(sizeof(T) * static_cast<size_t>(n)));
    return *array != nullptr;
}

bool GetModel(ByteReader& r, char* raw, sModelDef* model) {
    int32_t n;
    // The minimum is 1 byte because an empty name is still a NUL.
    if (!GetText(r, raw, &model->szName) || !GetCount(r, 1, &n)) return false;
    if (!NewArray(&model->MarkerNames, n)) return false;
    model->nMarkerNames = n;
    for (int k = 0; k < n; ++k)
        if (!GetText(r, raw, &model->MarkerNames[k])) return false;
    if (!GetCount(r, kNamedValueMinBytes, &n)) return false;
    // If the second array fails, the first is still released, since FreeBodyDefs frees both
    // whatever nNamedValues says.
    if (!NewArray(&model->ValueNames, n) || !NewArray(&model->Values, n)) return false;
    model->nNamedValues = n;
    for (int k = 0; k < n; ++k) {
        int32_t value;
        if (!GetText(r, raw, &model->ValueNames[k]) || !r.GetI32(&value)) return false;
        model->Values[k] = value;
    }
    return true;
}

bool GetModels(ByteReader& r, sMocapModels* models) {
    int32_t n;
    if (!r.GetI32(&n) || n < 0 || n > TZL_MAX_MODELS) return false;
    // Set before the definitions are read because FreeBodyDefs visits only the first nModels
    // entries; set afterwards, a failure midway would leak their arrays. Entries not yet reached
    // hold null pointers, which free accepts.
    models->nModels = n;
    for (int i = 0; i < n; ++i)
        if (!GetModel(r, models->pRawData, &models->Models[i])) return false;
    return true;
}

}  // namespace

int EncodeModels(const sMocapModels* models, sPacket* packet) {
    if (!packet) {
        Tracef(TZL_LEVEL_ERROR, "[Server] No packet to encode the model definitions into.");
        return -1;
    }
    MarkRefused(packet);  // until all definitions fit
    if (!ModelsAreReadable(models)) {
        Tracef(TZL_LEVEL_ERROR, "[Server] Model definitions cannot be encoded: invalid record.");
        return -1;
    }
    ByteWriter w(packet->Data, sizeof packet->Data);
    w.PutI32(models->nModels);
    for (int i = 0; i < models->nModels && w.Ok(); ++i) PutModel(w, models->Models[i]);
    if (!w.Ok()) {
        Tracef(TZL_LEVEL_ERROR, "[Server] Model definitions do not fit the %d-byte payload.", TZL_MAX_PAYLOAD);
        return -1;
    }
    packet->iMessage = TZL_MODELDEF;
    packet->nDataBytes = static_cast<unsigned short>(w.Size());
    return 0;
}

sMocapModels* ParsePacket_MocapModels(const char* data, int nBytes) {
    // Compared as int, so a negative nBytes is refused rather than turned into a huge size.
    if (!data || nBytes < static_cast<int>(kCountBytes)) return nullptr;
    auto* models = static_cast<sMocapModels*>(NewZeroedBlock(sizeof(sMocapModels)));
    if (!models) return nullptr;
    models->pRawData = static_cast<char*>(ResizeBlock(nullptr, static_cast<size_t>(nBytes)));
    if (models->pRawData) std::memcpy(models->pRawData, data, static_cast<size_t>(nBytes));
    ByteReader r(models->pRawData, static_cast<size_t>(nBytes));
    // The null test comes first, so nothing is read when the copy could not be allocated.
    if (!models->pRawData || !GetModels(r, models)) {
        TirzelHelper::FreeBodyDefs(models);
        return nullptr;
    }
    return models;
}

}  // namespace tzl
