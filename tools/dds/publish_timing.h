// How long publishing a frame takes, in whole microseconds, kept in fixed
// buckets so that recording allocates nothing.  One thread records; read it
// after that thread has stopped.
#pragma once

#include <array>
#include <cstdint>

namespace dds_bridge {

class PublishTiming {
public:
    void Record(int64_t nanos) {
        int64_t micros = nanos / 1000;
        ++buckets[static_cast<std::size_t>(micros < kLast ? (micros < 0 ? 0 : micros) : kLast)];
        ++count;
    }
    long Count() const { return count; }
    // The smallest whole microsecond at or below which the share p of the
    // frames were published; kLast means "kLast or more".
    int Percentile(double p) const {
        long wanted = static_cast<long>(p * static_cast<double>(count - 1)) + 1, seen = 0;
        for (int i = 0; i < kLast; ++i)
            if ((seen += buckets[static_cast<std::size_t>(i)]) >= wanted) return i;
        return kLast;
    }
    static constexpr int kLast = 10000;

private:
    std::array<long, kLast + 1> buckets{};
    long count = 0;
};

}  // namespace dds_bridge
