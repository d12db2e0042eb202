// Cost of the rate converters per output frame, the driver's loops beside the literal form in the
// same run, and one engine millisecond of converter work in the heaviest configuration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"
#include "literal_converters.h"

namespace {

constexpr size_t InputFrames = 4800; // 100 ms at 48 kHz: enough to defeat any branch or value pattern

std::vector<UCHAR> MakeRenderInput(const StreamFormat& format) {
    std::mt19937 random(1234);
    // Values within +-0.9 of full scale: realistic audio that neither clips nor hits NaN paths.
    std::uniform_int_distribution<LONG> value(-1932735283, 1932735283);
    const ULONG bytes = BytesPerSample(format.SampleType);
    std::vector<UCHAR> data(InputFrames * format.Channels * bytes);
    ConversionCounters ignored{};
    for (size_t i = 0; i < InputFrames * format.Channels; ++i) {
        EncodeSample(value(random), format.SampleType, &data[i * bytes], &ignored);
    }
    return data;
}

std::vector<CableFrame> MakeCableInput() {
    std::mt19937 random(5678);
    std::uniform_int_distribution<LONG> value(-1932735283, 1932735283);
    std::vector<CableFrame> frames(InputFrames);
    for (auto& frame : frames) {
        frame = {value(random), value(random)};
    }
    return frames;
}

using RenderStepFn = ULONG (*)(RenderConverter*, const UCHAR*, CableFrame*);
using CaptureStepFn = BOOLEAN (*)(CaptureConverter*, CableFrame, UCHAR*);

StreamFormat FormatOf(int64_t rate, int64_t channels, int64_t sampleType) {
    return StreamFormat{static_cast<ULONG>(rate), static_cast<ULONG>(channels),
                        static_cast<ULONG>(sampleType)};
}

void PerOutputFrame(benchmark::State& state, uint64_t outputs) {
    state.SetItemsProcessed(static_cast<int64_t>(outputs));
    // The inverse of a rate is seconds per frame; counting in billions makes it nanoseconds.
    state.counters["ns_per_output_frame"] = benchmark::Counter(
        static_cast<double>(outputs) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RenderBench(benchmark::State& state, RenderStepFn step) {
    const StreamFormat format = FormatOf(state.range(0), state.range(1), state.range(2));
    const std::vector<UCHAR> input = MakeRenderInput(format);
    const size_t frameBytes = format.Channels * BytesPerSample(format.SampleType);
    RenderConverter converter;
    InitRenderConverter(&converter, &format);
    CableFrame output[3];
    size_t frame = 0;
    uint64_t outputs = 0;
    for (auto _ : state) {
        outputs += step(&converter, &input[frame * frameBytes], output);
        benchmark::DoNotOptimize(output);
        frame = frame + 1 == InputFrames ? 0 : frame + 1;
    }
    PerOutputFrame(state, outputs);
}

void CaptureBench(benchmark::State& state, CaptureStepFn step) {
    const StreamFormat format = FormatOf(state.range(0), state.range(1), state.range(2));
    const std::vector<CableFrame> input = MakeCableInput();
    CaptureConverter converter;
    InitCaptureConverter(&converter, &format);
    UCHAR output[8];
    size_t frame = 0;
    uint64_t outputs = 0;
    for (auto _ : state) {
        // One iteration per output frame: Factor steps, the last of which filters and encodes.
        for (ULONG i = 0; i < converter.Factor; ++i) {
            outputs += step(&converter, input[frame], output);
            frame = frame + 1 == InputFrames ? 0 : frame + 1;
        }
        benchmark::DoNotOptimize(output);
    }
    PerOutputFrame(state, outputs);
}

void BM_Render(benchmark::State& state) {
    RenderBench(state, RenderConverterStep);
}
void BM_RenderLiteral(benchmark::State& state) {
    RenderBench(state, LiteralRenderConverterStep);
}
void BM_Capture(benchmark::State& state) {
    CaptureBench(state, CaptureConverterStep);
}
void BM_CaptureLiteral(benchmark::State& state) {
    CaptureBench(state, LiteralCaptureConverterStep);
}

// Every rate and channel count, with the cheapest (16-bit PCM) and the dearest (float) codec.
void RateChannelArgs(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"rate", "channels", "type"});
    for (int64_t rate : {48000, 24000, 16000}) {
        for (int64_t channels : {1, 2}) {
            for (int64_t type : {SampleTypePcm16, SampleTypeFloat32}) {
                bench->Args({rate, channels, type});
            }
        }
    }
}

BENCHMARK(BM_Render)->Apply(RateChannelArgs);
BENCHMARK(BM_RenderLiteral)->Apply(RateChannelArgs);
BENCHMARK(BM_Capture)->Apply(RateChannelArgs);
BENCHMARK(BM_CaptureLiteral)->Apply(RateChannelArgs);

// One engine millisecond in the heaviest configuration: a 24 kHz stereo float render stream
// (24 render steps) feeding four 24 kHz stereo float capture streams (48 capture steps each).
void EngineMillisecond(benchmark::State& state, RenderStepFn render, CaptureStepFn capture) {
    constexpr ULONG CaptureStreams = 4;
    const StreamFormat format = FormatOf(24000, 2, SampleTypeFloat32);
    const std::vector<UCHAR> input = MakeRenderInput(format);
    const size_t frameBytes = 8;
    RenderConverter renderConverter;
    InitRenderConverter(&renderConverter, &format);
    CaptureConverter captureConverters[CaptureStreams];
    for (auto& converter : captureConverters) {
        InitCaptureConverter(&converter, &format);
    }
    CableFrame stage[48];
    UCHAR packet[CaptureStreams][24 * 8];
    size_t frame = 0;
    for (auto _ : state) {
        ULONG staged = 0;
        for (ULONG i = 0; i < 24; ++i) {
            staged += render(&renderConverter, &input[frame * frameBytes], &stage[staged]);
            frame = frame + 1 == InputFrames ? 0 : frame + 1;
        }
        for (ULONG s = 0; s < CaptureStreams; ++s) {
            ULONG written = 0;
            for (ULONG i = 0; i < staged; ++i) {
                written += capture(&captureConverters[s], stage[i], &packet[s][written * 8]);
            }
        }
        benchmark::DoNotOptimize(packet);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_EngineMillisecond(benchmark::State& state) {
    EngineMillisecond(state, RenderConverterStep, CaptureConverterStep);
}
void BM_EngineMillisecondLiteral(benchmark::State& state) {
    EngineMillisecond(state, LiteralRenderConverterStep, LiteralCaptureConverterStep);
}
BENCHMARK(BM_EngineMillisecond);
BENCHMARK(BM_EngineMillisecondLiteral);

} // namespace

BENCHMARK_MAIN();
