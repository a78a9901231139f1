// Frame and model-definition codecs, and CopyFrame, each beside its raw
// twin: a plain memcpy of the same number of bytes, the least any codec
// could cost.  The decoders must not allocate once the counts are stable:
// the decode benchmarks count allocations and fail when there is any.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "bench_frames.h"
#include "protocol/frame_codec.h"
#include "protocol/model_codec.h"

namespace {

using tzl_bench::FrameShape;
using tzl_bench::SampleFrame;

const FrameShape& ShapeOf(const benchmark::State& state) {
    return state.range(0) == 0 ? tzl_bench::kTypicalFrame : tzl_bench::kFullFrame;
}

bool Encode(sFrameOfMocapData* frame, sPacket* packet, benchmark::State& state) {
    if (tzl::EncodeFrame(frame, packet) == 0) return true;
    state.SkipWithError("the sample frame does not encode");
    return false;
}

void SetPerFrame(benchmark::State& state, int bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.counters["payload_bytes"] = bytes;
}

void BM_EncodeFrame(benchmark::State& state) {
    SampleFrame frame(ShapeOf(state));
    sPacket packet;
    for (auto _ : state) {
        tzl::EncodeFrame(frame.get(), &packet);
        benchmark::DoNotOptimize(packet.nDataBytes);
        benchmark::ClobberMemory();
    }
    SetPerFrame(state, packet.nDataBytes);
}

// Decodes the same payload again and again into one record, as a client's
// frame thread does with a steady stream.
void BM_DecodeFrame(benchmark::State& state) {
    SampleFrame source(ShapeOf(state));
    sPacket packet;
    if (!Encode(source.get(), &packet, state)) return;
    tzl_bench::DecodedFrame record;
    tzl::ParsePacket_FrameOfMocapData(packet.Data, packet.nDataBytes, record.frame.get());  // arrays sized once
    uint64_t before = tzl_bench::AllocationCount();
    int consumed = 0;
    for (auto _ : state) {
        consumed = tzl::ParsePacket_FrameOfMocapData(packet.Data, packet.nDataBytes, record.frame.get());
        benchmark::DoNotOptimize(consumed);
        benchmark::ClobberMemory();
    }
    uint64_t allocations = tzl_bench::AllocationCount() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (consumed != packet.nDataBytes) state.SkipWithError("the decoder did not consume the whole payload");
    if (allocations != 0) state.SkipWithError("steady-state decode allocated");
    SetPerFrame(state, packet.nDataBytes);
}

// Copies a decoded frame into a record whose arrays already fit.
void BM_CopyFrame(benchmark::State& state) {
    SampleFrame source(ShapeOf(state));
    sPacket packet;
    if (!Encode(source.get(), &packet, state)) return;
    tzl_bench::DecodedFrame from, to;
    tzl::ParsePacket_FrameOfMocapData(packet.Data, packet.nDataBytes, from.frame.get());
    TirzelHelper::CopyFrame(from.frame.get(), to.frame.get());
    uint64_t before = tzl_bench::AllocationCount();
    for (auto _ : state) {
        TirzelHelper::CopyFrame(from.frame.get(), to.frame.get());
        benchmark::ClobberMemory();
    }
    uint64_t allocations = tzl_bench::AllocationCount() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("steady-state CopyFrame allocated");
    SetPerFrame(state, packet.nDataBytes);
}

void BM_EncodeModels(benchmark::State& state) {
    tzl_bench::SampleModels models;
    sPacket packet;
    for (auto _ : state) {
        tzl::EncodeModels(models.get(), &packet);
        benchmark::DoNotOptimize(packet.nDataBytes);
        benchmark::ClobberMemory();
    }
    SetPerFrame(state, packet.nDataBytes);
}

// A decoded model-definitions record is new each time and is released by
// the caller; the release is part of the cost.
void BM_DecodeModels(benchmark::State& state) {
    tzl_bench::SampleModels models;
    sPacket packet;
    if (tzl::EncodeModels(models.get(), &packet) != 0) {
        state.SkipWithError("the sample models do not encode");
        return;
    }
    uint64_t before = tzl_bench::AllocationCount();
    for (auto _ : state) {
        sMocapModels* decoded = tzl::ParsePacket_MocapModels(packet.Data, packet.nDataBytes);
        benchmark::DoNotOptimize(decoded);
        TirzelHelper::FreeBodyDefs(decoded);
    }
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(tzl_bench::AllocationCount() - before),
                                                       benchmark::Counter::kAvgIterations);
    SetPerFrame(state, packet.nDataBytes);
}

// The raw twin: memcpy of as many bytes as the codec moves.
void BM_RawCopy(benchmark::State& state) {
    int bytes = static_cast<int>(state.range(0));
    std::vector<char> from(static_cast<size_t>(bytes), 'a'), to(static_cast<size_t>(bytes));
    for (auto _ : state) {
        benchmark::DoNotOptimize(from.data());
        std::memcpy(to.data(), from.data(), static_cast<size_t>(bytes));
        benchmark::ClobberMemory();
    }
    SetPerFrame(state, bytes);
}

int ModelBytes() {
    tzl_bench::SampleModels models;
    sPacket packet;
    tzl::EncodeModels(models.get(), &packet);
    return packet.nDataBytes;
}

void FrameSizes(benchmark::internal::Benchmark* b) { b->ArgName("full")->Arg(0)->Arg(1); }

void RawSizes(benchmark::internal::Benchmark* b) {
    b->ArgName("bytes");
    b->Arg(SampleFrame(tzl_bench::kTypicalFrame).Bytes());
    b->Arg(SampleFrame(tzl_bench::kFullFrame).Bytes());
    b->Arg(ModelBytes());
}

}  // namespace

BENCHMARK(BM_EncodeFrame)->Apply(FrameSizes);
BENCHMARK(BM_DecodeFrame)->Apply(FrameSizes);
BENCHMARK(BM_CopyFrame)->Apply(FrameSizes);
BENCHMARK(BM_EncodeModels);
BENCHMARK(BM_DecodeModels);
BENCHMARK(BM_RawCopy)->Apply(RawSizes);

BENCHMARK_MAIN();
