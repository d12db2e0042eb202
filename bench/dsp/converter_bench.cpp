// Cost of the rate converters per output frame, the driver's loops (vector kernels and the scalar
// fallback, each forced) beside the literal form in the same run, and one engine millisecond of
// converter work in the heaviest configuration. Each figure carries x_literal, its speed-up over
// the literal form (bench/README.md).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/common/literal_ratio_reporter.h"
#include "bench/dsp/kernel_selection_check.h"
#include "cvsim/system.h"
#include "dsp/filter_kernels.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"
#include "kernel_only_module.h"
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

// The kernel set of the running benchmark's FilterKernelScope, which the driver steps below use.
FilterKernelSet ScopeKernels = FilterKernelsScalar;

ULONG DriverRenderStep(RenderConverter* converter, const UCHAR* input, CableFrame* output) {
    return RenderConverterStepUsing(converter, input, output, ScopeKernels);
}
BOOLEAN DriverCaptureStep(CaptureConverter* converter, CableFrame frame, UCHAR* output) {
    return CaptureConverterStepUsing(converter, frame, output, ScopeKernels);
}

// A benchmark run with the given filter kernels inside one FilterKernelScope: the AVX state, for
// AVX2, is saved once per run here (an engine using AVX2 would pay it once per callback;
// ScopeCost below measures it). ok() is false, and the benchmark skipped, when the
// processor cannot run the set.
class KernelRun {
public:
    KernelRun(benchmark::State& state, FilterKernelSet kernels) {
        if (!NT_SUCCESS(UseFilterKernels(kernels))) {
            state.SkipWithError("this processor cannot run these filter kernels");
            return;
        }
        EnterFilterKernelScope(&scope_);
        entered_ = true;
        if (scope_.Kernels != kernels) {
            state.SkipWithError("the vector state could not be saved");
            return;
        }
        ScopeKernels = kernels;
        ok_ = true;
    }
    ~KernelRun() {
        if (entered_) {
            LeaveFilterKernelScope(&scope_);
        }
    }
    KernelRun(const KernelRun&) = delete;
    KernelRun& operator=(const KernelRun&) = delete;
    bool ok() const { return ok_; }

private:
    FilterKernelScope scope_{};
    bool entered_ = false;
    bool ok_ = false;
};

void Render(benchmark::State& state, RenderStepFn step, FilterKernelSet kernels) {
    KernelRun run(state, kernels);
    if (run.ok()) {
        RenderBench(state, step);
    }
}
void Capture(benchmark::State& state, CaptureStepFn step, FilterKernelSet kernels) {
    KernelRun run(state, kernels);
    if (run.ok()) {
        CaptureBench(state, step);
    }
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

// The literal yardstick of each group first: the ratio needs it measured already.
BENCHMARK_CAPTURE(Render, literal, LiteralRenderConverterStep, FilterKernelsScalar)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Render, sse41, DriverRenderStep, FilterKernelsSse41)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Render, avx2, DriverRenderStep, FilterKernelsAvx2)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Render, scalar, DriverRenderStep, FilterKernelsScalar)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Capture, literal, LiteralCaptureConverterStep, FilterKernelsScalar)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Capture, sse41, DriverCaptureStep, FilterKernelsSse41)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Capture, avx2, DriverCaptureStep, FilterKernelsAvx2)->Apply(RateChannelArgs);
BENCHMARK_CAPTURE(Capture, scalar, DriverCaptureStep, FilterKernelsScalar)->Apply(RateChannelArgs);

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

void EngineMs(benchmark::State& state, RenderStepFn render, CaptureStepFn capture, FilterKernelSet kernels) {
    KernelRun run(state, kernels);
    if (run.ok()) {
        EngineMillisecond(state, render, capture);
    }
}
BENCHMARK_CAPTURE(EngineMs, literal, LiteralRenderConverterStep, LiteralCaptureConverterStep,
                  FilterKernelsScalar)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineMs, sse41, DriverRenderStep, DriverCaptureStep, FilterKernelsSse41)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineMs, avx2, DriverRenderStep, DriverCaptureStep, FilterKernelsAvx2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineMs, scalar, DriverRenderStep, DriverCaptureStep, FilterKernelsScalar)
    ->Unit(benchmark::kMicrosecond);

// What a FilterKernelScope costs: for AVX2 the save and restore of the AVX state (a real XSAVE
// and XRSTOR in the simulation), which an engine using AVX2 would pay once per callback.
void ScopeCost(benchmark::State& state, FilterKernelSet kernels) {
    if (!NT_SUCCESS(UseFilterKernels(kernels))) {
        state.SkipWithError("this processor cannot run these filter kernels");
        return;
    }
    for (auto _ : state) {
        FilterKernelScope scope;
        EnterFilterKernelScope(&scope);
        benchmark::DoNotOptimize(scope);
        LeaveFilterKernelScope(&scope);
    }
}
BENCHMARK_CAPTURE(ScopeCost, avx2, FilterKernelsAvx2);
BENCHMARK_CAPTURE(ScopeCost, sse41, FilterKernelsSse41);

} // namespace

int main(int argc, char** argv) {
    cvsim::System system;
    cvsim::ModuleHandle module = nullptr;
    if (!NT_SUCCESS(system.Load(&dsptest::KernelOnlyModuleEntry, {}, &module))) {
        return 1;
    }
    int result = cvbench::RunWithLiteralRatios(argc, argv);
    if (!cvbench::CheckKernelSelection()) {
        result = 1;
    }
    system.Unload(module);
    return result;
}
