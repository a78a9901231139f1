// SpaceTime: a header block and an owned array of fixed-size samples, in
// which a sample whose x holds EmptySample is empty.
#include <cstring>
#include <new>

#include "TirzelLib.h"
#include "protocol/record_memory.h"

namespace {

// Array new that also asks the library's allocation point first.
template <typename T>
T* NewArray(int n, bool zeroed) {
    if (!tzl::AllocationAllowed(sizeof(T) * static_cast<size_t>(n))) return nullptr;
    return zeroed ? new (std::nothrow) T[n]() : new (std::nothrow) T[n];
}

// A new array of n samples with every x set to EmptySample; zeroed first
// when asked.  Null when it cannot be made.
sSample* NewSamples(int n, bool zeroed) {
    sSample* samples = NewArray<sSample>(n, zeroed);
    if (!samples) return nullptr;
    for (int i = 0; i < n; ++i) samples[i].x = EmptySample;
    return samples;
}

}  // namespace

SpaceTime::SpaceTime() : Header(), nSamples(0), Samples(nullptr) {}

SpaceTime::SpaceTime(int n) : Header(), nSamples(0), Samples(nullptr) {
    if (n < 1) return;
    Samples = NewSamples(n, true);
    if (Samples) nSamples = n;
}

SpaceTime::~SpaceTime() { delete[] Samples; }

SpaceTime::SpaceTime(const SpaceTime& other) : nSamples(0), Samples(nullptr) {
    *this = other;
}

// A deep copy.  The array is reused when the sizes match; when a new one
// cannot be made this object is left with the header and no samples, as a
// sized constructor that cannot make its array leaves it.
SpaceTime& SpaceTime::operator=(const SpaceTime& other) {
    if (this == &other) return *this;
    std::memcpy(Header, other.Header, sizeof Header);
    if (nSamples != other.nSamples) {
        delete[] Samples;
        Samples = nullptr;
        nSamples = 0;
        if (other.nSamples > 0) Samples = NewArray<sSample>(other.nSamples, false);
        if (!Samples) return *this;
        nSamples = other.nSamples;
    }
    if (nSamples > 0) std::memcpy(Samples, other.Samples, sizeof(sSample) * static_cast<size_t>(nSamples));
    return *this;
}

void SpaceTime::Clear() {
    std::memset(Header, 0, sizeof Header);
    for (int i = 0; i < nSamples; ++i) Samples[i].x = EmptySample;
}

void SpaceTime::Copy(SpaceTime* source) {
    if (!source || source == this) return;
    std::memcpy(Header, source->Header, sizeof Header);
    int m = nSamples < source->nSamples ? nSamples : source->nSamples;
    if (m > 0) std::memcpy(Samples, source->Samples, sizeof(sSample) * static_cast<size_t>(m));
}

SpaceTime* SpaceTime::Create(int samplesPerBuffer, int nBuffers) {
    if (samplesPerBuffer < 0 || nBuffers < 0) return nullptr;
    SpaceTime* buffers = NewArray<SpaceTime>(nBuffers, false);
    if (!buffers) return nullptr;
    for (int b = 0; b < nBuffers && samplesPerBuffer > 0; ++b) {
        buffers[b].Samples = NewSamples(samplesPerBuffer, false);
        if (!buffers[b].Samples) {
            delete[] buffers;
            return nullptr;
        }
        buffers[b].nSamples = samplesPerBuffer;
    }
    return buffers;
}
