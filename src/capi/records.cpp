/*
 * Frames and model lists are converted here between the codec's records and the structs of the C
 * interface. FrameView and the RecordFrom functions only borrow: their results point into the
 * source, which must outlive them. The Copy functions own: a first pass adds up the size, one
 * malloc gets the block, and a second pass lays the pieces out through Bump. The sizing and
 * filling passes must agree piece by piece, because Bump does not know where the block ends.
 */
#include "capi/records.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/tirzel_codec.h"
#include "protocol/packet.h"

namespace tzl {
namespace capi {
namespace {

using Triple = float[3];
using ExtraBytes = uint8_t[TZL_EXTRA_ENTRY_SIZE];

// The casts below reinterpret whole arrays, so equal sizes are needed for element i to lie at the
// same offset in both types.
static_assert(sizeof(sMarker) == sizeof(Triple), "a marker is three floats");
static_assert(sizeof(sExtraEntry) == sizeof(ExtraBytes), "an extra entry is its bytes");

const Triple* Triples(const sMarker* markers) { return reinterpret_cast<const Triple*>(markers); }
// Drops const only because the record's fields are not const; the array still belongs to the
// caller.
sMarker* Markers(const Triple* triples) { return const_cast<sMarker*>(reinterpret_cast<const sMarker*>(triples)); }

// Hands out consecutive pieces of one block.  Callers take the pieces in
// order of falling alignment (pointer-holding records, floats, bytes), so
// that each piece is aligned without padding.
class Bump {
public:
    explicit Bump(void* block) : next_(static_cast<char*>(block)) {}
    template <typename T>
    T* Take(size_t count) {
        // There is no bounds check: the block must have been sized for every piece taken. A count
        // of 0 returns the current position without moving it, so callers put null in its place
        // where the array is empty.
        T* piece = reinterpret_cast<T*>(next_);
        next_ += sizeof(T) * count;
        return piece;
    }
    template <typename T>
    const T* Copy(const T* from, int32_t count) {
        // Returns before from is touched, so an empty array may come with a null pointer.
        if (count <= 0) return nullptr;
        T* to = Take<T>(static_cast<size_t>(count));
        std::memcpy(to, from, sizeof(T) * static_cast<size_t>(count));
        return to;
    }
    const char* Text(const char* text) {
        size_t bytes = std::strlen(text) + 1;
        char* to = Take<char>(bytes);
        std::memcpy(to, text, bytes);
        return to;
    }

private:
    char* next_;
};

const char* NameOrEmpty(const char* name) { return name ? name : ""; }
// A negative count becomes 0 here; cast directly to size_t it would turn into a huge size.
size_t Items(int32_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

}  // namespace

// Adds up exactly what FillFrameBlock takes, so a new array or text must be added in both. For one
// set named "ab" with 2 markers and 1 extra entry, and nothing else, that is the frame, one
// tzl_marker_set, two Triples, TZL_EXTRA_ENTRY_SIZE bytes and 3 bytes for the name with its
// terminator.
size_t FrameBlockSize(const tzl_frame& frame) {
    size_t size = sizeof(tzl_frame) + sizeof(tzl_marker_set) * Items(frame.marker_set_count) +
                  sizeof(tzl_rigid_body) * Items(frame.rigid_body_count) +
                  sizeof(Triple) * Items(frame.other_marker_count);
    for (int32_t i = 0; i < frame.marker_set_count; ++i) {
        const tzl_marker_set& set = frame.marker_sets[i];
        size += sizeof(Triple) * Items(set.marker_count) + sizeof(ExtraBytes) * Items(set.extra_entry_count) +
                std::strlen(NameOrEmpty(set.name)) + 1;
    }
    for (int32_t j = 0; j < frame.rigid_body_count; ++j)
        size += sizeof(Triple) * Items(frame.rigid_bodies[j].marker_count);
    return size;
}

namespace {

// Counts and poses are copied in the first pass; the arrays follow, in
// the order of alignment that Bump needs.
void FillFrameBlock(const tzl_frame& from, Bump* bump, tzl_frame* to) {
    *to = from;
    // Both tables hold pointers and so come before any floats. They are taken even when empty,
    // which moves nothing.
    tzl_marker_set* sets = bump->Take<tzl_marker_set>(Items(from.marker_set_count));
    tzl_rigid_body* bodies = bump->Take<tzl_rigid_body>(Items(from.rigid_body_count));
    to->marker_sets = from.marker_set_count > 0 ? sets : nullptr;
    to->rigid_bodies = from.rigid_body_count > 0 ? bodies : nullptr;
    for (int32_t i = 0; i < from.marker_set_count; ++i) {
        // The assignment brings the counts but also the source's pointers; markers is replaced at
        // once, extra_entries and name in the later loops. A pointer field left out there would
        // still lead into the source.
        sets[i] = from.marker_sets[i];
        sets[i].markers = bump->Copy(from.marker_sets[i].markers, from.marker_sets[i].marker_count);
    }
    for (int32_t j = 0; j < from.rigid_body_count; ++j) {
        bodies[j] = from.rigid_bodies[j];
        bodies[j].markers = bump->Copy(from.rigid_bodies[j].markers, from.rigid_bodies[j].marker_count);
    }
    to->other_markers = bump->Copy(from.other_markers, from.other_marker_count);
    // Entries and names are bytes and need no alignment, so they come after the last floats,
    // other_markers.
    for (int32_t i = 0; i < from.marker_set_count; ++i)
        sets[i].extra_entries = bump->Copy(from.marker_sets[i].extra_entries, from.marker_sets[i].extra_entry_count);
    // A null name is stored as an empty text, so readers of an owned copy always find a terminated
    // name.
    for (int32_t i = 0; i < from.marker_set_count; ++i) sets[i].name = bump->Text(NameOrEmpty(from.marker_sets[i].name));
}

bool CountIsReadable(int32_t count, const void* array, int32_t limit) {
    // A null array is fine with a count of 0 but not with 3, and a count equal to limit still
    // passes.
    return count >= 0 && count <= limit && (count == 0 || array);
}

// The counterpart of CopyModelsBlock: the list, its models, one pointer for each marker name and
// value name, the values, and each text with its terminator.
size_t ModelsBlockSize(const sMocapModels& record) {
    size_t size = sizeof(tzl_models) + sizeof(tzl_model) * Items(record.nModels);
    for (int i = 0; i < record.nModels; ++i) {
        const sModelDef& model = record.Models[i];
        size += std::strlen(model.szName) + 1;
        size += sizeof(const char*) * (Items(model.nMarkerNames) + Items(model.nNamedValues));
        size += sizeof(int32_t) * Items(model.nNamedValues);
        for (int m = 0; m < model.nMarkerNames; ++m) size += std::strlen(model.MarkerNames[m]) + 1;
        for (int v = 0; v < model.nNamedValues; ++v) size += std::strlen(model.ValueNames[v]) + 1;
    }
    return size;
}

const char* const* CopyTexts(Bump* bump, char* const* texts, int count, const char** slots) {
    // The slots were taken from the block earlier, while it was still aligned for pointers; only
    // the texts are taken now.
    for (int k = 0; k < count; ++k) slots[k] = bump->Text(texts[k]);
    return count > 0 ? slots : nullptr;
}

}  // namespace

// ---- FrameView ----

FrameView::~FrameView() {
    delete[] sets_;
    delete[] bodies_;
}

// Called once for a view, before Show, which writes into the arrays without checking them. If one
// allocation fails the other is still freed by the destructor.
bool FrameView::Allocate() {
    sets_ = new (std::nothrow) tzl_marker_set[TZL_MAX_MARKERSETS]();
    bodies_ = new (std::nothrow) tzl_rigid_body[TZL_MAX_RIGIDBODIES]();
    return sets_ && bodies_;
}

// Copies counts and poses, but names, markers and extra entries stay in record, so the result
// holds only while record is unchanged and until the next Show. The record's counts must stay
// within TZL_MAX_MARKERSETS and TZL_MAX_RIGIDBODIES, the lengths of the two arrays.
const tzl_frame* FrameView::Show(const sFrameOfMocapData& record, int64_t arrivalNs) {
    frame_.number = record.iFrame;
    frame_.received_ns = arrivalNs;
    frame_.marker_set_count = record.nMarkerSets;
    // Set even when there are no sets; an owned copy has null there instead.
    frame_.marker_sets = sets_;
    for (int i = 0; i < record.nMarkerSets; ++i) {
        const sMarkerSet& set = record.MarkerSets[i];
        sets_[i] = tzl_marker_set{set.szName, set.nMarkers, Triples(set.Markers), set.nExtraEntries,
                                  reinterpret_cast<const ExtraBytes*>(set.ExtraEntries)};
    }
    frame_.other_marker_count = record.nOtherMarkers;
    frame_.other_markers = Triples(record.OtherMarkers);
    frame_.rigid_body_count = record.nRigidBodies;
    frame_.rigid_bodies = bodies_;
    for (int j = 0; j < record.nRigidBodies; ++j) {
        const sRigidBody& body = record.RigidBodies[j];
        bodies_[j] = tzl_rigid_body{body.ID, {body.x, body.y, body.z}, {body.qx, body.qy, body.qz, body.qw},
                                    body.nMarkers, Triples(body.Markers)};
    }
    frame_.carried_value = record.iCarriedValue;
    return &frame_;
}

// ---- Frames ----

bool FrameIsReadable(const tzl_frame& frame) {
    // The outer counts and arrays are checked before the loops read through them. INT32_MAX as the
    // limit means that only the sign and the pointer matter.
    if (!CountIsReadable(frame.marker_set_count, frame.marker_sets, TZL_MAX_SETS) ||
        !CountIsReadable(frame.rigid_body_count, frame.rigid_bodies, TZL_MAX_BODIES) ||
        !CountIsReadable(frame.other_marker_count, frame.other_markers, INT32_MAX))
        return false;
    for (int32_t i = 0; i < frame.marker_set_count; ++i) {
        const tzl_marker_set& set = frame.marker_sets[i];
        if (!CountIsReadable(set.marker_count, set.markers, INT32_MAX) ||
            !CountIsReadable(set.extra_entry_count, set.extra_entries, INT32_MAX))
            return false;
    }
    for (int32_t j = 0; j < frame.rigid_body_count; ++j)
        if (!CountIsReadable(frame.rigid_bodies[j].marker_count, frame.rigid_bodies[j].markers, INT32_MAX))
            return false;
    return true;
}

// The block must hold at least FrameBlockSize(frame) bytes and be aligned as malloc aligns it. The
// frame is the first piece, so the returned pointer is also the block's address, which lets
// tzl_frame_free pass it to std::free.
tzl_frame* FillFrameBlockAt(void* block, const tzl_frame& frame) {
    Bump bump(block);
    tzl_frame* copy = bump.Take<tzl_frame>(1);
    FillFrameBlock(frame, &bump, copy);
    return copy;
}

tzl_frame* CopyFrameBlock(const tzl_frame& frame) {
    void* block = std::malloc(FrameBlockSize(frame));
    return block ? FillFrameBlockAt(block, frame) : nullptr;
}

tzl_frame FieldsOfFirstVersion(const tzl_frame& frame) {
    tzl_frame head = {};
    // Copies only the bytes in front of received_ns, so nothing from there on is read from the
    // source.
    std::memcpy(&head, &frame, offsetof(tzl_frame, received_ns));
    return head;
}

// Names are copied into the record, but the marker and extra entry arrays are borrowed from frame:
// the record must not outlive them, nor be released as if it owned them. On TZL_E_ENCODE it may be
// partly filled.
int RecordFromFrame(const tzl_frame& frame, sFrameOfMocapData* record) {
    if (!FrameIsReadable(frame)) return TZL_E_ENCODE;
    record->iFrame = frame.number;
    record->nMarkerSets = frame.marker_set_count;
    for (int32_t i = 0; i < frame.marker_set_count; ++i) {
        const tzl_marker_set& from = frame.marker_sets[i];
        sMarkerSet& to = record->MarkerSets[i];
        const char* name = NameOrEmpty(from.name);
        // Looking one byte beyond the limit tells a name that just fits from one that is too long:
        // TZL_MAX_NAME characters are accepted, one more is refused, and a long text is not read
        // to its end.
        size_t length = strnlen(name, TZL_MAX_NAME + 1);
        if (length > TZL_MAX_NAME) return TZL_E_ENCODE;
        std::memcpy(to.szName, name, length + 1);
        to.nMarkers = from.marker_count;
        to.Markers = Markers(from.markers);
        to.nExtraEntries = from.extra_entry_count;
        to.ExtraEntries = const_cast<sExtraEntry*>(reinterpret_cast<const sExtraEntry*>(from.extra_entries));
    }
    record->nOtherMarkers = frame.other_marker_count;
    record->OtherMarkers = Markers(frame.other_markers);
    record->iCarriedValue = frame.carried_value;
    record->nRigidBodies = frame.rigid_body_count;
    for (int32_t j = 0; j < frame.rigid_body_count; ++j) {
        const tzl_rigid_body& from = frame.rigid_bodies[j];
        sRigidBody& to = record->RigidBodies[j];
        to.ID = from.id;
        to.x = from.position[0], to.y = from.position[1], to.z = from.position[2];
        to.qx = from.orientation[0], to.qy = from.orientation[1];
        to.qz = from.orientation[2], to.qw = from.orientation[3];
        to.nMarkers = from.marker_count;
        to.Markers = Markers(from.markers);
    }
    return TZL_OK;
}

// ---- Model definitions ----

tzl_models* CopyModelsBlock(const sMocapModels& record) {
    void* block = std::malloc(ModelsBlockSize(record));
    if (!block) return nullptr;
    Bump bump(block);
    tzl_models* list = bump.Take<tzl_models>(1);
    tzl_model* models = bump.Take<tzl_model>(Items(record.nModels));
    list->count = record.nModels;
    list->models = record.nModels > 0 ? models : nullptr;
    // Pointer tables first, then values, then texts.
    const char** names[TZL_MAX_MODELS][2];
    for (int i = 0; i < record.nModels; ++i) {
        // The tables of all models are taken before any value or text, as a text of odd length
        // would leave the next table misaligned. names remembers where they lie until the texts
        // are placed, and has room for TZL_MAX_MODELS models.
        names[i][0] = bump.Take<const char*>(Items(record.Models[i].nMarkerNames));
        names[i][1] = bump.Take<const char*>(Items(record.Models[i].nNamedValues));
    }
    for (int i = 0; i < record.nModels; ++i) {
        const sModelDef& from = record.Models[i];
        models[i].value_count = from.nNamedValues;
        // Values follow the last pointer table and precede the first text, which keeps them
        // aligned.
        models[i].values = bump.Copy(reinterpret_cast<const int32_t*>(from.Values), from.nNamedValues);
    }
    for (int i = 0; i < record.nModels; ++i) {
        const sModelDef& from = record.Models[i];
        models[i].name = bump.Text(from.szName);
        models[i].marker_count = from.nMarkerNames;
        models[i].marker_names = CopyTexts(&bump, from.MarkerNames, from.nMarkerNames, names[i][0]);
        models[i].value_names = CopyTexts(&bump, from.ValueNames, from.nNamedValues, names[i][1]);
    }
    return list;
}

// Fills the record with the caller's own pointers and copies no text or value, so the models must
// stay alive until encoding is done.
int RecordFromModels(const tzl_model* models, int32_t count, sMocapModels* record) {
    if (count < 0 || count > TZL_MAX_MODELS) return TZL_E_ENCODE;
    record->nModels = count;
    for (int32_t i = 0; i < count; ++i) {
        const tzl_model& from = models[i];
        sModelDef& to = record->Models[i];
        to.szName = const_cast<char*>(from.name);
        to.nMarkerNames = from.marker_count;
        to.MarkerNames = const_cast<char**>(from.marker_names);
        to.nNamedValues = from.value_count;
        to.ValueNames = const_cast<char**>(from.value_names);
        to.Values = const_cast<int*>(reinterpret_cast<const int*>(from.values));
    }
    return TZL_OK;
}

// ---- Encoding ----

int EncodeFrame(const tzl_frame& frame, sFrameOfMocapData* record, sPacket* packet) {
    int result = RecordFromFrame(frame, record);
    // Encoding is tried only with a record that was filled completely. A refused record and a
    // codec result of 0 or less end the same way: the packet is marked and the caller gets
    // TZL_E_ENCODE.
    if (result == TZL_OK && tzl_codec::EncodeFrame(*record, packet) > 0) return TZL_OK;
    MarkRefused(packet);
    return TZL_E_ENCODE;
}

int EncodeModels(const tzl_model* models, int32_t count, sPacket* packet) {
    sMocapModels record = {};
    int result = RecordFromModels(models, count, &record);
    if (result == TZL_OK && tzl_codec::EncodeModels(record, packet) > 0) return TZL_OK;
    MarkRefused(packet);
    return TZL_E_ENCODE;
}

bool DatagramFits(const void* datagram, size_t size) {
    tzl_codec::Header header;
    // The size limit is tested before the header is read. The two lengths must be equal: with 100
    // bytes declared, a payload of 96 is refused and so is one of 104.
    return size <= TZL_MAX_DATAGRAM && tzl_codec::ReadHeader(datagram, size, &header) == tzl_codec::Result::Ok &&
           header.declaredBytes == header.payloadBytes;
}

}  // namespace capi
}  // namespace tzl
