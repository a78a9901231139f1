// Datagrams without a network: reading captured ones and making them as a
// server would, through the codec interface that every companion uses.
#include <cstring>
#include <memory>
#include <new>

#include "capi/records.h"
#include "capi/results.h"
#include "internal/tirzel_codec.h"
#include "tirzel.h"

// The frame that tzl_decode_frame hands out is the view's own, and its names and arrays lead into
// record. It therefore holds only until the next decode into this decoder or until the decoder is
// freed.
struct tzl_decoder {
    sFrameOfMocapData record = {};  // decoded into in place, arrays kept
    tzl::capi::FrameView view;
    ~tzl_decoder() { tzl_codec::ReleaseFrame(&record); }
};

namespace {

int DecodeResult(tzl_codec::Result result) {
    return result == tzl_codec::Result::Ok ? TZL_OK : TZL_E_DECODE;
}

// *size is written before the capacity check, so a caller with too small a buffer still learns how
// many bytes are needed. With a capacity of 0 and a packet of 200 bytes, *size becomes 200 and
// nothing is copied.
int CopyOut(const sPacket& packet, void* datagram, size_t capacity, size_t* size) {
    *size = tzl::capi::DatagramSize(packet);
    if (*size > capacity) return TZL_E_TOO_SMALL;
    std::memcpy(datagram, &packet, *size);
    return TZL_OK;
}

}  // namespace

extern "C" {

int TZL_CALL tzl_datagram_kind(const void* datagram, size_t size) {
    tzl_codec::Header header;
    return tzl_codec::ReadHeader(datagram, size, &header) == tzl_codec::Result::Ok ? header.message : -1;
}

int TZL_CALL tzl_decoder_open(tzl_decoder** decoder) {
    if (!decoder) return tzl::capi::Failed(TZL_E_ARGUMENT);
    // The unique_ptr deletes a decoder whose view could not allocate; *decoder is written only on
    // success.
    std::unique_ptr<tzl_decoder> opened(new (std::nothrow) tzl_decoder);
    if (!opened || !opened->view.Allocate()) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    *decoder = opened.release();
    return TZL_OK;
}

void TZL_CALL tzl_decoder_free(tzl_decoder* decoder) { delete decoder; }

int TZL_CALL tzl_decode_frame(tzl_decoder* decoder, const void* datagram, size_t size, const tzl_frame** frame) {
    if (!decoder || !datagram || !frame) return tzl::capi::Failed(TZL_E_ARGUMENT);
    int result = DecodeResult(tzl_codec::DecodeFrame(datagram, size, &decoder->record));
    // After a failed decode *frame keeps its earlier value, so callers must go by the result.
    if (result == TZL_OK) *frame = decoder->view.Show(decoder->record);
    return tzl::capi::Reported(result);
}

int TZL_CALL tzl_decode_models(const void* datagram, size_t size, tzl_models** models) {
    if (!datagram || !models) return tzl::capi::Failed(TZL_E_ARGUMENT);
    sMocapModels* record = nullptr;
    int result = DecodeResult(tzl_codec::DecodeModels(datagram, size, &record));
    if (result != TZL_OK) return tzl::capi::Failed(result);
    tzl_models* list = tzl::capi::CopyModelsBlock(*record);
    // The copy shares nothing with the codec's record, which is released before the null check so
    // that both paths free it.
    tzl_codec::ReleaseModels(record);
    if (!list) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    *models = list;
    return TZL_OK;
}

int TZL_CALL tzl_encode_frame(const tzl_frame* frame, void* datagram, size_t capacity, size_t* size) {
    if (!frame || !size || (!datagram && capacity)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    // The record starts zeroed and only borrows the marker arrays of the caller's frame, so it is
    // deleted without ReleaseFrame.
    std::unique_ptr<sFrameOfMocapData> record(new (std::nothrow) sFrameOfMocapData());
    if (!record) return tzl::capi::Failed(TZL_E_NO_MEMORY);
    sPacket packet;
    int result = tzl::capi::EncodeFrame(*frame, record.get(), &packet);
    return tzl::capi::Reported(result == TZL_OK ? CopyOut(packet, datagram, capacity, size) : result);
}

int TZL_CALL tzl_encode_models(const tzl_model* models, int32_t count, void* datagram, size_t capacity, size_t* size) {
    // Null models pass only with a count of 0; a negative count with a list gets past here and is
    // refused by RecordFromModels.
    if ((!models && count) || !size || (!datagram && capacity)) return tzl::capi::Failed(TZL_E_ARGUMENT);
    sPacket packet;
    int result = tzl::capi::EncodeModels(models, count, &packet);
    return tzl::capi::Reported(result == TZL_OK ? CopyOut(packet, datagram, capacity, size) : result);
}

}  // extern "C"
