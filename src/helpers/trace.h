// Internal face of the diagnostics: formatted traces that cost nothing when
// their level is filtered out, and atomic access to the process-wide words.
#pragma once

#include "TirzelLib.h"

namespace tzl {

// Reads/writes a plain word that other threads may change, as one atomic access.
template <typename T>
inline T LoadShared(const T& word) {
#if defined(_MSC_VER)
    return *static_cast<const volatile T*>(&word);
#else
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
#endif
}
template <typename T>
inline void StoreShared(T& word, T value) {
#if defined(_MSC_VER)
    *static_cast<volatile T*>(&word) = value;
#else
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
#endif
}

// True when a message of this level would reach a handler.
bool TraceEnabled(int level);

// While one lives on a thread, that thread traces nothing: the codec's face
// for the companions reports every failure by its result instead.
class QuietTraces {
public:
    QuietTraces();
    ~QuietTraces();
    QuietTraces(const QuietTraces&) = delete;
    QuietTraces& operator=(const QuietTraces&) = delete;
};

// Composes a message of at most 255 characters in a buffer of the call's own
// and hands it to TirzelHelper::TraceMessage.  Formats only when enabled.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void Tracef(int level, const char* format, ...);

// Sets the process-wide threshold the way an application would, atomically.
inline void SetVerbosity(int level) { StoreShared(TirzelHelper::User_VerbosityLevel, level); }

}  // namespace tzl
