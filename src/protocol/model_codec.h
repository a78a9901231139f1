// Encoder and decoder of the TZL_MODELDEF payload (model definitions).
#pragma once

#include "TirzelLib.h"

namespace tzl {

// Encodes the definitions into packet (iMessage TZL_MODELDEF).  Returns 0.
// Returns -1 with a level-1 trace, leaving the packet marked refused
// (TZL_UNRECOGNIZED_REQUEST, nDataBytes 0) and writing nothing past the
// payload, when the encoding would not fit the 2000-byte payload or
// the record cannot be encoded: nModels outside 0 to 20, a negative count, a
// positive count with a null array, a null text, or a null record.  A null
// packet returns -1 and touches nothing.
int EncodeModels(const sMocapModels* models, sPacket* packet);

// Makes a new record from a TZL_MODELDEF payload of nBytes bytes; release it
// with TirzelHelper::FreeBodyDefs.  Every text points into the record's
// private copy of the payload (pRawData).  Returns null, with nothing left
// allocated, when data is null, the model count is above 20, a count is
// negative, a text's NUL, a count or a value would lie at or beyond nBytes,
// or a block cannot be allocated.
sMocapModels* ParsePacket_MocapModels(const char* data, int nBytes);

}  // namespace tzl
