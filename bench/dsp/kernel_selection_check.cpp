// See kernel_selection_check.h. Each filter is timed at the step level (history write, filter,
// encode or decode), as the converter benchmarks time it: decimation by 2 and 3 through capture
// steps, interpolation by 2 and 3 through render steps, all on 24 or 16 kHz stereo float streams.
//
// The variants of one filter run in turn, round after round, each round one batch per variant; a
// variant's time is its fastest batch. Interference (other processes, frequency changes) only ever
// adds time, and alternating spreads it over all variants alike. The noise of the run is how far
// the scalar form's fastest batch in the first half of the rounds lies from the one in the second
// half; the selected set fails only when it is slower than scalar by more than that noise and a
// further MarginPercent, so a real loss shows and a coin toss cannot.
#include "kernel_selection_check.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/filter_kernels.h"
#include "dsp/rate_converters.h"
#include "dsp/sample_codecs.h"
#include "literal_converters.h"

namespace cvbench {
namespace {

constexpr int Rounds = 24;
constexpr int OutputsPerBatch = 4000;
constexpr double MarginPercent = 5.0;
constexpr size_t InputFrames = 4800;

enum class Variant { Literal, Scalar, Sse41, Avx2 };
constexpr Variant Variants[] = {Variant::Literal, Variant::Scalar, Variant::Sse41, Variant::Avx2};

const char* VariantName(Variant variant) {
    switch (variant) {
        case Variant::Literal:
            return "literal";
        case Variant::Scalar:
            return "scalar";
        case Variant::Sse41:
            return "sse41";
        case Variant::Avx2:
            return "avx2";
    }
    return "?";
}

FilterKernelSet SetOf(Variant variant) {
    switch (variant) {
        case Variant::Sse41:
            return FilterKernelsSse41;
        case Variant::Avx2:
            return FilterKernelsAvx2;
        default:
            return FilterKernelsScalar;
    }
}

const char* SetName(FilterKernelSet set) {
    return set == FilterKernelsSse41 ? "sse41" : set == FilterKernelsAvx2 ? "avx2" : "scalar";
}

struct Filter {
    const char* Name;
    bool Capture; // decimation through capture steps, else interpolation through render steps
    ULONG Rate;
};
constexpr Filter Filters[] = {
    {"decimate by 2 (capture 24 kHz)", true, 24000},
    {"decimate by 3 (capture 16 kHz)", true, 16000},
    {"interpolate by 2 (render 24 kHz)", false, 24000},
    {"interpolate by 3 (render 16 kHz)", false, 16000},
};

// One converter and its input, stepped batch after batch.
class StepRunner {
public:
    StepRunner(const Filter& filter, Variant variant) : filter_(filter), variant_(variant) {
        const StreamFormat format{filter.Rate, 2, SampleTypeFloat32};
        std::mt19937 random(99);
        // Full scale: the kernels must hold at the extremes, and values do not change their speed.
        std::uniform_int_distribution<LONG> value(std::numeric_limits<LONG>::min(),
                                                  std::numeric_limits<LONG>::max());
        cable_.resize(InputFrames);
        for (CableFrame& frame : cable_) {
            frame = {value(random), value(random)};
        }
        ConversionCounters ignored{};
        encoded_.resize(InputFrames * 8);
        for (size_t i = 0; i < InputFrames; ++i) {
            EncodeFrame(cable_[i], 2, SampleTypeFloat32, &encoded_[i * 8], &ignored);
        }
        InitRenderConverter(&render_, &format);
        InitCaptureConverter(&capture_, &format);
    }

    // Steps until OutputsPerBatch outputs came out; returns the seconds it took.
    double Batch() {
        const auto start = std::chrono::steady_clock::now();
        ULONG outputs = 0;
        const FilterKernelSet set = SetOf(variant_);
        UCHAR packet[8] = {};
        CableFrame frames[3] = {};
        while (outputs < OutputsPerBatch) {
            if (filter_.Capture) {
                outputs += variant_ == Variant::Literal
                               ? LiteralCaptureConverterStep(&capture_, cable_[next_], packet)
                               : CaptureConverterStepUsing(&capture_, cable_[next_], packet, set);
            } else {
                outputs += variant_ == Variant::Literal
                               ? LiteralRenderConverterStep(&render_, &encoded_[next_ * 8], frames)
                               : RenderConverterStepUsing(&render_, &encoded_[next_ * 8], frames, set);
            }
            sink_ += static_cast<ULONG>(packet[0]) + static_cast<ULONG>(frames[0].Left);
            next_ = next_ + 1 == InputFrames ? 0 : next_ + 1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ULONG Sink() const { return sink_; }

private:
    Filter filter_;
    Variant variant_;
    std::vector<CableFrame> cable_;
    std::vector<UCHAR> encoded_;
    RenderConverter render_{};
    CaptureConverter capture_{};
    size_t next_ = 0;
    ULONG sink_ = 0;
};

double NsPerOutput(double seconds) {
    return seconds * 1e9 / OutputsPerBatch;
}

} // namespace

bool CheckKernelSelection() {
    const FilterKernelSet selected = SelectFilterKernels();
    std::vector<Variant> variants;
    for (Variant variant : Variants) {
        if (FilterKernelsSupported(SetOf(variant))) {
            variants.push_back(variant);
        }
    }
    // The AVX2 kernels need the AVX state saved: one scope for the whole check.
    FilterKernelScope scope{};
    const bool avx2 = NT_SUCCESS(UseFilterKernels(FilterKernelsAvx2));
    EnterFilterKernelScope(&scope);
    if (!avx2 || scope.Kernels != FilterKernelsAvx2) {
        variants.erase(std::remove(variants.begin(), variants.end(), Variant::Avx2), variants.end());
    }

    std::printf("\nKernel selection check: the driver selects %s; ns per output frame, fastest of %d "
                "alternating batches of %d outputs\n",
                SetName(selected), Rounds, OutputsPerBatch);
    std::printf("%-34s", "filter");
    for (Variant variant : variants) {
        std::printf(" %9s", VariantName(variant));
    }
    std::printf(" %10s %10s %8s %s\n", "x_literal", "x_scalar", "noise", "selected");
    bool ok = true;
    ULONG sink = 0;
    for (const Filter& filter : Filters) {
        std::vector<StepRunner> runners;
        for (Variant variant : variants) {
            runners.emplace_back(filter, variant);
            runners.back().Batch(); // warm the caches and the branch predictors
        }
        std::vector<double> fastest(variants.size(), 1e30);
        double scalarFirstHalf = 1e30;
        double scalarSecondHalf = 1e30;
        for (int round = 0; round < Rounds; ++round) {
            for (size_t v = 0; v < variants.size(); ++v) {
                const double seconds = runners[v].Batch();
                fastest[v] = std::min(fastest[v], seconds);
                if (variants[v] == Variant::Scalar) {
                    double& half = round < Rounds / 2 ? scalarFirstHalf : scalarSecondHalf;
                    half = std::min(half, seconds);
                }
            }
        }
        for (const StepRunner& runner : runners) {
            sink += runner.Sink();
        }
        auto timeOf = [&](Variant wanted) {
            for (size_t v = 0; v < variants.size(); ++v) {
                if (variants[v] == wanted) {
                    return fastest[v];
                }
            }
            return 0.0;
        };
        const Variant selectedVariant = selected == FilterKernelsSse41 ? Variant::Sse41 : Variant::Scalar;
        const double scalar = timeOf(Variant::Scalar);
        const double chosen = timeOf(selectedVariant);
        const double noisePercent = 100.0 * std::abs(scalarFirstHalf - scalarSecondHalf) /
                                    std::min(scalarFirstHalf, scalarSecondHalf);
        const bool slower = chosen > scalar * (1.0 + (noisePercent + MarginPercent) / 100.0);
        ok = ok && !slower;
        std::printf("%-34s", filter.Name);
        for (double seconds : fastest) {
            std::printf(" %9.1f", NsPerOutput(seconds));
        }
        std::printf(" %10.2f %10.2f %7.1f%% %s\n", timeOf(Variant::Literal) / chosen, scalar / chosen,
                    noisePercent, slower ? "SLOWER THAN SCALAR" : "ok");
    }
    LeaveFilterKernelScope(&scope);
    UseFilterKernels(FilterKernelsScalar);
    benchmark::DoNotOptimize(sink);
    std::printf("(x_literal and x_scalar: the selected set against each; fails beyond the noise + %.0f%%)\n",
                MarginPercent);
    return ok;
}

} // namespace cvbench
