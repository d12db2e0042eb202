// One whole engine timer callback in virtual time, hot caches, driver code at -O2 with the driver's
// own flags: (a) on time, one render and four capture streams at 24 kHz stereo float; (b) the worst
// case, the same streams with four ms due and the render stream reaching its end of stream, so the
// callback also stages the 192-CableFrame flush; (c) on time with every stream at 48 kHz, where no
// filter runs. The driver's engine moves each ms in runs of frames; two yardsticks run beside it in
// the same program, both the per-frame engine it replaced (per_frame_reference/): `literal`, with
// the literal converter loops, and `per_frame`, with the driver's own converters (SSE4.1 kernels).
// The driver's engine runs with the SSE4.1 filter kernels (the driver's choice on this machine
// class) and with the scalar fallback, each forced. Every figure carries x_literal, its speed-up
// over the literal yardstick; the sse41 and no_filters figures also x_per_frame, their speed-up over
// the per-frame engine; cpu_x_literal and cpu_x_per_frame are the same on the callback's CPU time
// (bench/README.md).
//
// Only the callback is timed: feeding render packets, stopping the pending timer and moving the
// virtual clock to the boundary happen between iterations. The callback's platform calls (spin
// locks, interlocked counts, events, references, notifications) go to the simulation and are part
// of the time. Repetitions are Google Benchmark's own --benchmark_repetitions (1 unless given).
#include "engine_fixture.h"

#include "bench/common/literal_ratio_reporter.h"
#include "dsp/converter_filters.h"
#include "dsp/filter_kernels.h"
#include "dsp/rate_converters.h"
#include "tests/dsp/literal_converters.h"

#include <cvsim/irql.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

VOID LiteralEngineTimerCallback(WDFTIMER Timer);
VOID PerFrameEngineTimerCallback(WDFTIMER Timer);

namespace {

using TimerCallback = VOID (*)(WDFTIMER);
constexpr StreamFormat Format{24000, 2, SampleTypeFloat32};

// The ratio means something only if both converters compute the same: the literal loops must give
// the real converters' output and counters bit for bit.
bool LiteralConvertersMatch() {
    for (const StreamFormat& format : {Format, StreamFormat{16000, 1, SampleTypePcm16}}) {
        auto signal = cvtest::TestSignal(format, 2000, 8);
        RenderConverter render{}, literalRender{};
        CaptureConverter capture{}, literalCapture{};
        InitRenderConverter(&render, &format);
        InitRenderConverter(&literalRender, &format);
        InitCaptureConverter(&capture, &format);
        InitCaptureConverter(&literalCapture, &format);
        const ULONG blockAlign = cvtest::BlockAlignOf(format);
        for (size_t offset = 0; offset < signal.size(); offset += blockAlign) {
            CableFrame out[3], literalOut[3];
            ULONG produced = RenderConverterStep(&render, &signal[offset], out);
            if (LiteralRenderConverterStep(&literalRender, &signal[offset], literalOut) != produced ||
                std::memcmp(out, literalOut, produced * sizeof(CableFrame)) != 0) {
                return false;
            }
            for (ULONG i = 0; i < produced; ++i) {
                UCHAR bytes[8] = {}, literalBytes[8] = {};
                if (CaptureConverterStep(&capture, out[i], bytes) !=
                        LiteralCaptureConverterStep(&literalCapture, out[i], literalBytes) ||
                    std::memcmp(bytes, literalBytes, sizeof(bytes)) != 0) {
                    return false;
                }
            }
        }
        if (std::memcmp(&render.Counters, &literalRender.Counters, sizeof(ConversionCounters)) != 0 ||
            std::memcmp(&capture.Counters, &literalCapture.Counters, sizeof(ConversionCounters)) != 0) {
            return false;
        }
    }
    return true;
}

// ---- The processor's multiply floor ----
//
// The filter products a callback needs, and the least time the processor could form them in: the
// SSE4.1 kernels form two 32 x 32-bit products per PMULDQ, so the floor is half the products at
// the processor's PMULDQ rate, measured here in the same run rather than assumed.

// Products (sample x tap, per channel) per decimated frame and per interpolation step by 2 and 3.
struct FilterProducts {
    double Decimation;
    double Interpolation[4]; // by factor; 0 and 1 unused
};
// What the SSE4.1 kernels, the driver's choice, form: every tap of the 193-tap decimation window,
// both 97-tap phases by 2 and the three phases by 3 over the 65 taps they use.
constexpr FilterProducts Sse41Products = {2 * 193, {0, 0, 2 * 2 * 97, 2 * 3 * 65}};
// What the scalar filters form, the symmetric tables' mirrored frames added before the multiply
// (decimation: 96 pairs and the centre tap; by 2: 47 pairs serving both phases plus 4 leftover
// taps; by 3: 31 pairs serving three sums plus 6 leftover taps).
constexpr FilterProducts PairedProducts = {2 * 97, {0, 0, 2 * (2 * 47 + 4), 2 * (3 * 31 + 6)}};
constexpr double ProductsPerPmuldq = 2;

// The probe of the processor's PMULDQ rate, free of dependency chains: each PMULDQ multiplies a
// fresh copy of a constant (MOVDQA, which needs no multiplier) so none waits for another's result,
// and twelve of them per round keep more in flight than any processor's multipliers take. Register
// only. The instructions are the legacy SSE4.1 encoding the kernels compile to. Returns the
// seconds that `rounds` rounds take.
constexpr double PmuldqPerRound = 12;
__attribute__((target("sse4.1"))) double PmuldqRoundsSeconds(long rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        __asm__ volatile("movdqa %%xmm15, %%xmm0\n\t"
                         "pmuldq %%xmm14, %%xmm0\n\t"
                         "movdqa %%xmm15, %%xmm1\n\t"
                         "pmuldq %%xmm14, %%xmm1\n\t"
                         "movdqa %%xmm15, %%xmm2\n\t"
                         "pmuldq %%xmm14, %%xmm2\n\t"
                         "movdqa %%xmm15, %%xmm3\n\t"
                         "pmuldq %%xmm14, %%xmm3\n\t"
                         "movdqa %%xmm15, %%xmm4\n\t"
                         "pmuldq %%xmm14, %%xmm4\n\t"
                         "movdqa %%xmm15, %%xmm5\n\t"
                         "pmuldq %%xmm14, %%xmm5\n\t"
                         "movdqa %%xmm15, %%xmm6\n\t"
                         "pmuldq %%xmm14, %%xmm6\n\t"
                         "movdqa %%xmm15, %%xmm7\n\t"
                         "pmuldq %%xmm14, %%xmm7\n\t"
                         "movdqa %%xmm15, %%xmm8\n\t"
                         "pmuldq %%xmm14, %%xmm8\n\t"
                         "movdqa %%xmm15, %%xmm9\n\t"
                         "pmuldq %%xmm14, %%xmm9\n\t"
                         "movdqa %%xmm15, %%xmm10\n\t"
                         "pmuldq %%xmm14, %%xmm10\n\t"
                         "movdqa %%xmm15, %%xmm11\n\t"
                         "pmuldq %%xmm14, %%xmm11\n\t" ::
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                               "xmm10", "xmm11");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// PMULDQ per second on this processor: the fastest of several timed batches.
double MeasurePmuldqPerSecond() {
    constexpr long Rounds = 200000;
    double fastest = 1e30;
    for (int batch = 0; batch < 20; ++batch) {
        fastest = std::min(fastest, PmuldqRoundsSeconds(Rounds));
    }
    return Rounds * PmuldqPerRound / fastest;
}

// The probe again, a short batch after every callback, so that the floor is also taken at the
// rate the processor gave while the callbacks ran: this shared machine's speed changes within a
// run, which a rate measured once at start cannot follow. Both are means over the same stretch.
class PmuldqBeside {
public:
    void Sample() {
        constexpr long Rounds = 2000;
        seconds_ += PmuldqRoundsSeconds(Rounds);
        pmuldq_ += Rounds * PmuldqPerRound;
    }
    double PerSecond() const { return seconds_ > 0 ? pmuldq_ / seconds_ : 0; }

private:
    double seconds_ = 0;
    double pmuldq_ = 0;
};

double PmuldqPerSecond() {
    static const double rate = MeasurePmuldqPerSecond();
    return rate;
}

// What one call of each SSE4.1 filter costs on its own (hot caches, nothing around it): the
// fastest of several batches, each call at every position of a history of full-scale values.
// With the callback's filter calls counted, this splits the callback into its filters and the
// rest. Measured once, while a benchmark has the SSE4.1 kernels active (their taps laid out).
struct Sse41FilterCost {
    double DecimationSeconds;
    double InterpolationSeconds[4]; // by factor; 0 and 1 unused
};

template <typename Call> double FastestSecondsPerCall(ULONG callsPerBatch, Call&& call) {
    double fastest = 1e30;
    for (int batch = 0; batch < 20; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (ULONG i = 0; i < callsPerBatch; ++i) {
            call(i);
        }
        fastest = std::min(fastest,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest / callsPerBatch;
}

Sse41FilterCost MeasureSse41FilterCost() {
    std::mt19937 random(42);
    CableFrame history[CaptureHistoryFrames];
    for (CableFrame& frame : history) {
        frame = {(LONG)random(), (LONG)random()};
    }
    ConversionCounters counters{};
    CableFrame out[3] = {};
    LONG sink = 0;
    Sse41FilterCost cost{};
    cost.DecimationSeconds = FastestSecondsPerCall(20 * CaptureHistoryFrames, [&](ULONG i) {
        sink ^= DecimateFrameSse41(history, i % CaptureHistoryFrames, Down2Taps, &counters).Left;
    });
    cost.InterpolationSeconds[2] = FastestSecondsPerCall(20 * RenderHistoryFrames, [&](ULONG i) {
        InterpolateFactor2Sse41(history, i % RenderHistoryFrames, out, &counters);
        sink ^= out[1].Left;
    });
    cost.InterpolationSeconds[3] = FastestSecondsPerCall(20 * RenderHistoryFrames, [&](ULONG i) {
        InterpolateFactor3Sse41(history, i % RenderHistoryFrames, out, &counters);
        sink ^= out[2].Left;
    });
    benchmark::DoNotOptimize(sink);
    return cost;
}

const Sse41FilterCost& Sse41FilterCostOnce() {
    static const Sse41FilterCost cost = MeasureSse41FilterCost();
    return cost;
}

// Products formed by the callbacks of one benchmark. Render steps are counted from the stream's
// statistics (frames read and the flush's frames), which nothing resets: the converter's own
// count restarts when a stream that reached its end runs again. Decimated frames are the capture
// converters' outputs, taken per callback.
class ProductCount {
public:
    void Before(PCV_ADAPTIVE_STREAM render, PCV_ADAPTIVE_STREAM const* captures, size_t count) {
        renderSteps_ -= RenderSteps(render);
        for (size_t k = 0; k < count; ++k) {
            decimatedBefore_[k] = captures[k]->CaptureConverter.Counters.FramesOut;
        }
    }
    void After(PCV_ADAPTIVE_STREAM render, PCV_ADAPTIVE_STREAM const* captures, size_t count) {
        renderSteps_ += RenderSteps(render);
        renderFactor_ = Factor(render);
        for (size_t k = 0; k < count; ++k) {
            const ULONG64 now = captures[k]->CaptureConverter.Counters.FramesOut;
            if (captures[k]->CaptureConverter.Factor > 1) {
                decimated_ += (double)(now >= decimatedBefore_[k] ? now - decimatedBefore_[k] : now);
            }
        }
    }
    // products, ns_per_product, floor_us and x_floor (the callback's time over the floor's), for
    // the SSE4.1 kernels' products; paired_products and x_paired_floor for the scalar filters' fewer.
    // With the SSE4.1 kernels also filters_us, the time the callback's filter calls take on their
    // own, and filters_x_floor, that time over the floor. Nothing for callbacks without filters.
    void Report(benchmark::State& state, double seconds, FilterKernelSet kernels,
                const PmuldqBeside& beside) const {
        const double products = Products(Sse41Products);
        if (products <= 0 || state.iterations() == 0) {
            return;
        }
        const double iterations = (double)state.iterations();
        const double callbackSeconds = seconds / iterations;
        auto floorSeconds = [](double perCallback) {
            return perCallback / ProductsPerPmuldq / PmuldqPerSecond();
        };
        const double perCallback = products / iterations;
        const double pairedPerCallback = Products(PairedProducts) / iterations;
        state.counters["products"] = benchmark::Counter(perCallback);
        state.counters["ns_per_product"] = benchmark::Counter(seconds * 1e9 / products);
        state.counters["floor_us"] = benchmark::Counter(floorSeconds(perCallback) * 1e6);
        state.counters["x_floor"] = benchmark::Counter(callbackSeconds / floorSeconds(perCallback));
        if (beside.PerSecond() > 0) {
            const double floorBeside = perCallback / ProductsPerPmuldq / beside.PerSecond();
            state.counters["x_floor_beside"] = benchmark::Counter(callbackSeconds / floorBeside);
        }
        state.counters["paired_products"] = benchmark::Counter(pairedPerCallback);
        state.counters["x_paired_floor"] =
            benchmark::Counter(callbackSeconds / floorSeconds(pairedPerCallback));
        if (kernels == FilterKernelsSse41) {
            const Sse41FilterCost& cost = Sse41FilterCostOnce();
            const double filterSeconds = (cost.DecimationSeconds * decimated_ +
                                          cost.InterpolationSeconds[renderFactor_ % 4] * renderSteps_) /
                                         iterations;
            state.counters["filters_us"] = benchmark::Counter(filterSeconds * 1e6);
            state.counters["filters_x_floor"] = benchmark::Counter(filterSeconds / floorSeconds(perCallback));
        }
    }

private:
    // From the stream's format: a converter that flushed at the end of stream stays unconfigured
    // until the stream runs again.
    static ULONG Factor(PCV_ADAPTIVE_STREAM render) { return CableSampleRate / render->Format.SampleRate; }
    static double RenderSteps(PCV_ADAPTIVE_STREAM render) {
        const ULONG factor = Factor(render);
        const ULONG64 flushSteps = factor > 1 ? render->Statistics.FlushFrames / factor : 0;
        return (double)(render->Statistics.RenderFramesRead + render->Statistics.RenderFramesMissing +
                        flushSteps);
    }
    double Products(const FilterProducts& perStep) const {
        return perStep.Interpolation[renderFactor_ % 4] * renderSteps_ + perStep.Decimation * decimated_;
    }
    double renderSteps_ = 0;
    ULONG renderFactor_ = 0;
    double decimated_ = 0;
    ULONG64 decimatedBefore_[4] = {};
};

double ThreadCpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

// The thread CPU time that TimedCallback counts around an empty callback: the clock reads are
// system calls here, and part of each lands inside the measured span, a constant that would
// otherwise shrink every ratio of short callbacks. The least of many tries, as disturbance only
// ever adds time.
double MeasureCpuTimingOverhead() {
    double least = 1;
    for (int trial = 0; trial < 20000; ++trial) {
        const double cpuStart = ThreadCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(start);
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(end);
        least = std::min(least, ThreadCpuSeconds() - cpuStart);
    }
    return least;
}

double CpuTimingOverhead() {
    static const double overhead = MeasureCpuTimingOverhead();
    return overhead;
}

class BenchCable {
public:
    BenchCable(ULONG renderPacketMs, StreamFormat format)
        : signal_(cvtest::TestSignal(format, format.SampleRate, 1)) {
        render_ = cable_.AddStream(0, format, 2, renderPacketMs);
        for (ULONG k = 0; k < 4; ++k) {
            captures_[k] = cable_.AddStream(1 + k, format, 2, 10);
        }
        // No audio-stack client work inside the timed callback.
        cvsim::acx::SetPacketCompleteListener(render_->Stream, {});
        for (auto* capture : captures_) {
            cvsim::acx::SetPacketCompleteListener(capture->Stream, {});
        }
        cable_.Run(render_);
        for (auto* capture : captures_) {
            cable_.Run(capture);
        }
    }

    PCV_ADAPTIVE_STREAM Render() const { return render_; }
    PCV_ADAPTIVE_STREAM const* Captures() const { return captures_; }
    cvtest::EngineFixture& Cable() { return cable_; }

    // Delivers the packets the render client owes, as a client that is never late.
    void KeepRenderFed(std::optional<ULONG> eosPacket = std::nullopt) {
        for (ULONG n = render_->CurrentPacket; n != render_->CurrentPacket + 2; ++n) {
            ULONG index = n % 2;
            if (render_->RenderPacketSet[index] && render_->RenderPacketNumber[index] == n) {
                continue;
            }
            size_t offset = (size_t)n * render_->PacketSize % (signal_.size() - render_->PacketSize);
            offset -= offset % render_->BlockAlign;
            std::optional<ULONG> eos;
            if (eosPacket && n == *eosPacket) {
                eos = render_->PacketSize;
            }
            cable_.DeliverRenderPacket(render_, n, {signal_.data() + offset, render_->PacketSize}, eos);
        }
    }

    // Puts the virtual clock at the boundary where Due engine ms are due, with no timer pending.
    void MakeDue(ULONG64 due) {
        WdfTimerStop(cable_.EngineTimer(), FALSE);
        PCV_ADAPTIVE_DEVICE device = cable_.DeviceContext();
        cable_.AdvanceTo((LONGLONG)TickQpc(device, device->ProcessedMs + due));
    }

    // Wall time of the callback, and the CPU time this thread spent in it (the two differ when
    // the machine is busy and the thread is preempted), less what the timing itself costs.
    double TimedCallback(TimerCallback callback, double* cpuSeconds) {
        cvsim::IrqlScope dispatch(DISPATCH_LEVEL);
        const double cpuStart = ThreadCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        callback(cable_.EngineTimer());
        auto end = std::chrono::steady_clock::now();
        *cpuSeconds += ThreadCpuSeconds() - cpuStart - CpuTimingOverhead();
        return std::chrono::duration<double>(end - start).count();
    }

    void ResetCaptureFifos() {
        for (auto* capture : captures_) {
            CaptureFifoReset(capture);
        }
    }

private:
    cvtest::EngineFixture cable_;
    std::vector<uint8_t> signal_;
    PCV_ADAPTIVE_STREAM render_ = nullptr;
    PCV_ADAPTIVE_STREAM captures_[4] = {};
};

// The converters' filter kernels for the next callbacks, after the driver's own choice at start;
// false (and the benchmark skipped) when the processor cannot run them or the converters then
// differ from the literal loops.
bool UseKernels(benchmark::State& state, FilterKernelSet kernels) {
    if (!NT_SUCCESS(UseFilterKernels(kernels))) {
        state.SkipWithError("this processor cannot run these filter kernels");
        return false;
    }
    if (!LiteralConvertersMatch()) {
        state.SkipWithError("the literal converter loops differ from the converters");
        return false;
    }
    return true;
}

void OnTime(benchmark::State& state, TimerCallback callback, FilterKernelSet kernels, StreamFormat format) {
    BenchCable bench(10, format);
    if (!UseKernels(state, kernels)) {
        return;
    }
    double cpuSeconds = 0;
    double wallSeconds = 0;
    ProductCount products;
    PmuldqBeside beside;
    for (auto _ : state) {
        bench.KeepRenderFed();
        bench.MakeDue(1);
        products.Before(bench.Render(), bench.Captures(), 4);
        const double seconds = bench.TimedCallback(callback, &cpuSeconds);
        products.After(bench.Render(), bench.Captures(), 4);
        wallSeconds += seconds;
        state.SetIterationTime(seconds);
        beside.Sample();
    }
    state.counters["callback_cpu_us"] = benchmark::Counter(cpuSeconds * 1e6 / (double)state.iterations());
    products.Report(state, wallSeconds, kernels, beside);
    PCV_ADAPTIVE_DEVICE device = bench.Cable().DeviceContext();
    if (device->MostMsDue != 1 || bench.Render()->Statistics.RenderFramesMissing != 0) {
        state.SkipWithError("the callbacks were not on time with every packet delivered");
    }
}

// The same under its own name, so that it is not taken for a variant of OnTime/literal.
void OnTimeAll48k(benchmark::State& state, TimerCallback callback, FilterKernelSet kernels,
                  StreamFormat format) {
    OnTime(state, callback, kernels, format);
}

// Four ms due, and the render stream's end falls on the last frame of the fourth: two packets of
// 2 ms, the second with end of stream at its full length.
void FourDueWithRenderEnd(benchmark::State& state, TimerCallback callback, FilterKernelSet kernels) {
    BenchCable bench(2, Format);
    if (!UseKernels(state, kernels)) {
        return;
    }
    PCV_ADAPTIVE_STREAM render = bench.Render();
    uint64_t flushes = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    ProductCount products;
    PmuldqBeside beside;
    for (auto _ : state) {
        bench.Cable().WithStateLock([&] {
            // What the stop path clears, so the same stream can reach an end again.
            render->EosPending = FALSE;
            render->RenderFlushed = FALSE;
        });
        bench.KeepRenderFed(render->CurrentPacket + 1);
        bench.ResetCaptureFifos();
        bench.MakeDue(4);
        ULONG64 flushFrames = render->Statistics.FlushFrames;
        products.Before(render, bench.Captures(), 4);
        const double seconds = bench.TimedCallback(callback, &cpuSeconds);
        products.After(render, bench.Captures(), 4);
        wallSeconds += seconds;
        state.SetIterationTime(seconds);
        beside.Sample();
        flushes += render->Statistics.FlushFrames == flushFrames + 192 ? 1 : 0;
    }
    if (flushes != (uint64_t)state.iterations() || bench.Cable().DeviceContext()->MostMsDue != 4 ||
        render->Statistics.RenderFramesMissing != 0) {
        state.SkipWithError("not every callback found four ms due and flushed the render end");
    }
    state.counters["callback_cpu_us"] = benchmark::Counter(cpuSeconds * 1e6 / (double)state.iterations());
    products.Report(state, wallSeconds, kernels, beside);
}

void Configure(benchmark::internal::Benchmark* bench) {
    bench->UseManualTime()->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2)->ReportAggregatesOnly(true);
}

// The yardsticks of each group first: the ratios need them measured already.
BENCHMARK_CAPTURE(OnTime, literal, &LiteralEngineTimerCallback, FilterKernelsScalar, Format)
    ->Apply(Configure);
BENCHMARK_CAPTURE(OnTime, per_frame, &PerFrameEngineTimerCallback, FilterKernelsSse41, Format)
    ->Apply(Configure);
BENCHMARK_CAPTURE(OnTime, sse41, &EngineTimerCallback, FilterKernelsSse41, Format)->Apply(Configure);
BENCHMARK_CAPTURE(OnTime, scalar, &EngineTimerCallback, FilterKernelsScalar, Format)->Apply(Configure);
// Every stream at 48 kHz: no filtering, so this is what the engine itself (with the codecs and the
// simulated platform calls) costs per callback; per_frame is the same for the per-frame engine.
BENCHMARK_CAPTURE(OnTimeAll48k, literal, &LiteralEngineTimerCallback, FilterKernelsScalar,
                  StreamFormat{48000, 2, SampleTypeFloat32})
    ->Apply(Configure);
BENCHMARK_CAPTURE(OnTimeAll48k, per_frame, &PerFrameEngineTimerCallback, FilterKernelsScalar,
                  StreamFormat{48000, 2, SampleTypeFloat32})
    ->Apply(Configure);
BENCHMARK_CAPTURE(OnTimeAll48k, no_filters, &EngineTimerCallback, FilterKernelsScalar,
                  StreamFormat{48000, 2, SampleTypeFloat32})
    ->Apply(Configure);
BENCHMARK_CAPTURE(FourDueWithRenderEnd, literal, &LiteralEngineTimerCallback, FilterKernelsScalar)
    ->Apply(Configure);
BENCHMARK_CAPTURE(FourDueWithRenderEnd, per_frame, &PerFrameEngineTimerCallback, FilterKernelsSse41)
    ->Apply(Configure);
BENCHMARK_CAPTURE(FourDueWithRenderEnd, sse41, &EngineTimerCallback, FilterKernelsSse41)->Apply(Configure);
BENCHMARK_CAPTURE(FourDueWithRenderEnd, scalar, &EngineTimerCallback, FilterKernelsScalar)->Apply(Configure);

// x_literal for every figure, and x_per_frame for the driver's engine with the driver's kernels (or
// no filters) against the per-frame engine with the converters of its time: yardstick time / this
// time. On a busy machine the wall time of a few microseconds is mostly preemption, so the same
// two ratios are also given on the thread's CPU time in the callback (cpu_x_literal, cpu_x_per_frame).
class EngineRatioReporter : public cvbench::LiteralRatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> withRatios = runs;
        for (Run& run : withRatios) {
            const std::string name = run.run_name.str();
            const std::string key = run.aggregate_name;
            // Group/variant[/more]: a yardstick is the same name with its variant.
            const size_t slash = name.find('/');
            if (slash == std::string::npos || key == "stddev" || key == "cv") {
                continue;
            }
            const size_t variantEnd = std::min(name.find('/', slash + 1), name.size());
            const std::string variant = name.substr(slash + 1, variantEnd - slash - 1);
            auto nameWith = [&](const char* yardstick) {
                return name.substr(0, slash + 1) + yardstick + name.substr(variantEnd) + "|" + key;
            };
            const Times times{run.GetAdjustedRealTime(), CpuMicroseconds(run)};
            if (variant == "literal" || variant == "per_frame") {
                yardsticks_[nameWith(variant.c_str())] = times;
                continue;
            }
            if (auto literal = yardsticks_.find(nameWith("literal")); literal != yardsticks_.end()) {
                AddRatio(run, "cpu_x_literal", literal->second.Cpu, times.Cpu);
            }
            auto perFrame = yardsticks_.find(nameWith("per_frame"));
            if ((variant == "sse41" || variant == "no_filters") && perFrame != yardsticks_.end()) {
                AddRatio(run, "x_per_frame", perFrame->second.Wall, times.Wall);
                AddRatio(run, "cpu_x_per_frame", perFrame->second.Cpu, times.Cpu);
            }
        }
        cvbench::LiteralRatioReporter::ReportRuns(withRatios);
    }

private:
    struct Times {
        double Wall;
        double Cpu;
    };
    static double CpuMicroseconds(const Run& run) {
        auto found = run.counters.find("callback_cpu_us");
        return found != run.counters.end() ? found->second.value : 0;
    }
    static void AddRatio(Run& run, const char* name, double yardstick, double time) {
        if (yardstick > 0 && time > 0) {
            run.counters[name] = benchmark::Counter(yardstick / time);
        }
    }
    std::map<std::string, Times> yardsticks_;
};

} // namespace

int main(int argc, char** argv) {
    std::printf("PMULDQ rate of this processor (the floor's yardstick): %.3g per second\n",
                PmuldqPerSecond());
    std::printf("Thread CPU time the timing itself adds to callback_cpu_us, taken off: %.3g us\n",
                CpuTimingOverhead() * 1e6);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    EngineRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
