// The stepped-sine, THD+N and impulse measurements of one rate pair. Every window holds a whole
// number of periods of its tone at every rate (20 ms windows, tones on a 50 Hz grid), so each
// tone falls on one FFT bin and no window function is needed.
#include "response_analysis.h"

#include "cable_measurement.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace cvanalysis {

namespace {

constexpr uint32_t LeadMs = 10;
constexpr uint32_t ToneMs = 40;
constexpr uint32_t WindowOffsetMs = 15; // past the onset and the filters' settling
constexpr uint32_t WindowMs = 20;
// The "1 kHz" tone is 997 Hz, as audio measurement practice has it: over a 1 s window it is
// bin-centred at every rate, yet its period at each rate is the whole window, so the rounding of
// the played and the recorded values spreads as noise instead of piling onto its harmonics.
constexpr uint32_t ThdHz = 997;
constexpr uint32_t ThdWindowMs = 1000;
constexpr uint32_t ThdWindowOffsetMs = 20;
constexpr uint32_t ThdMs = ThdWindowOffsetMs + ThdWindowMs + 20;
constexpr uint32_t ImpulseMs = 60;
constexpr uint32_t ImpulseOffsetMs = 20;
constexpr uint32_t TailMs = 20;
constexpr double FullScale = 2147483648.0;
constexpr double ThdLevelDbfs = -1.0;
constexpr double ImpulseLevel = 0.5;

double FromDb(double db) {
    return std::pow(10.0, db / 20.0);
}
double ToDb(double gain) {
    return gain > 0 ? 20.0 * std::log10(gain) : -std::numeric_limits<double>::infinity();
}

std::vector<std::complex<double>> Spectrum(const std::vector<int32_t>& samples, size_t first, size_t count) {
    double* in = fftw_alloc_real(count);
    fftw_complex* out = fftw_alloc_complex(count / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(count), in, out, FFTW_ESTIMATE);
    for (size_t i = 0; i < count; ++i) {
        in[i] = first + i < samples.size() ? samples[first + i] : 0.0;
    }
    fftw_execute(plan);
    std::vector<std::complex<double>> bins(count / 2 + 1);
    for (size_t k = 0; k < bins.size(); ++k) {
        bins[k] = {out[k][0], out[k][1]};
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return bins;
}

// The first capture frame at or after a cable time.
size_t CaptureFrameAt(uint64_t cableTime, uint32_t captureRate) {
    const uint64_t factor = 48000 / captureRate;
    return static_cast<size_t>((cableTime + 1 + factor - 1) / factor - 1);
}

struct Plan {
    std::vector<int32_t> Signal;
    std::vector<uint32_t> ToneHz;
    std::vector<uint32_t> ToneStartMs;
    uint32_t ThdStartMs = 0;
    uint32_t ImpulseStartMs = 0;
};

Plan MakePlan(uint32_t renderRate, const AnalysisOptions& options) {
    Plan plan;
    const uint32_t perMs = renderRate / 1000;
    uint32_t ms = LeadMs;
    auto tone = [&](uint32_t hz, double dbfs, uint32_t lengthMs) {
        const double amplitude = FromDb(dbfs) * FullScale;
        const size_t first = plan.Signal.size();
        plan.Signal.resize(static_cast<size_t>(ms + lengthMs) * perMs, 0);
        for (size_t n = first; n < plan.Signal.size(); ++n) {
            const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n - first) / renderRate;
            plan.Signal[n] = static_cast<int32_t>(std::lround(amplitude * std::sin(phase)));
        }
        ms += lengthMs;
    };
    plan.Signal.resize(static_cast<size_t>(ms) * perMs, 0);
    for (uint32_t hz = options.ToneStepHz; hz + options.ToneStepHz / 2 < renderRate / 2;
         hz += options.ToneStepHz) {
        plan.ToneHz.push_back(hz);
        plan.ToneStartMs.push_back(ms);
        tone(hz, options.ToneLevelDbfs, ToneMs);
    }
    plan.ThdStartMs = ms;
    tone(ThdHz, ThdLevelDbfs, ThdMs);
    plan.ImpulseStartMs = ms;
    plan.Signal.resize(static_cast<size_t>(ms + ImpulseMs) * perMs, 0);
    plan.Signal[static_cast<size_t>(ms + ImpulseOffsetMs) * perMs] =
        static_cast<int32_t>(ImpulseLevel * FullScale);
    return plan;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The delay that a tone's phase shows, brought within half a period of the estimate.
double ToneDelay(const std::complex<double>& bin, uint32_t hz, double windowStart, double toneStart,
                 double estimate) {
    const double period = 48000.0 / hz;
    // y[j] = B sin(w j + arg + pi/2) where the played tone was A sin(2 pi f (t - toneStart - D)).
    const double phase = std::arg(bin) + std::numbers::pi / 2;
    double delay = windowStart - toneStart - phase * period / (2.0 * std::numbers::pi);
    delay += std::round((estimate - delay) / period) * period;
    return delay;
}

} // namespace

PairResult AnalysePair(const std::string& driverModule, const ConverterTables& theoryTables,
                       uint32_t renderRate, uint32_t captureRate, const AnalysisOptions& options) {
    PairResult result;
    result.RenderRate = renderRate;
    result.CaptureRate = captureRate;
    result.Converts = renderRate != 48000 || captureRate != 48000;
    result.PassbandEdgeHz = PassbandEdgeHz(renderRate, captureRate);
    result.StopbandEdgeHz = StopbandEdgeHz(renderRate, captureRate);
    const ChainResponse theory(theoryTables, renderRate, captureRate);

    const Plan plan = MakePlan(renderRate, options);
    const Recording recording = PlayThroughCable(driverModule, renderRate, captureRate, plan.Signal, TailMs);
    if (!recording.Problem.empty()) {
        result.Problem = recording.Problem;
        return result;
    }
    const std::vector<int32_t>& y = recording.Left;
    const size_t windowFrames = static_cast<size_t>(WindowMs) * captureRate / 1000;

    // Impulse: the coarse delay is where the recorded impulse peaks.
    const uint64_t impulseTime = static_cast<uint64_t>(plan.ImpulseStartMs + ImpulseOffsetMs) * 48;
    size_t peak = CaptureFrameAt(impulseTime, captureRate);
    const size_t searchEnd = std::min(y.size(), CaptureFrameAt(impulseTime + 1000, captureRate));
    for (size_t k = peak; k < searchEnd; ++k) {
        if (std::abs(static_cast<double>(y[k])) > std::abs(static_cast<double>(y[peak]))) {
            peak = k;
        }
    }
    const double coarseDelay =
        static_cast<double>(CaptureFrameCableTime(peak, captureRate)) - static_cast<double>(impulseTime);
    for (size_t k = CaptureFrameAt(impulseTime > 200 ? impulseTime - 200 : 0, captureRate);
         k < std::min(y.size(), CaptureFrameAt(impulseTime + 600, captureRate)); ++k) {
        result.Impulse.emplace_back(static_cast<double>(CaptureFrameCableTime(k, captureRate)) -
                                        static_cast<double>(impulseTime),
                                    y[k] / (ImpulseLevel * FullScale));
    }

    // Stepped sine.
    const double toneAmplitude = FromDb(options.ToneLevelDbfs) * FullScale;
    std::vector<double> lowDelays;
    for (size_t i = 0; i < plan.ToneHz.size(); ++i) {
        ToneResult tone;
        tone.Hz = plan.ToneHz[i];
        tone.TheoryGain = theory.GainAt(tone.Hz);
        tone.Measured = tone.Hz < captureRate / 2 && tone.Hz < renderRate / 2;
        const uint64_t toneStart = static_cast<uint64_t>(plan.ToneStartMs[i]) * 48;
        const size_t first = CaptureFrameAt(toneStart + WindowOffsetMs * 48, captureRate);
        const std::vector<std::complex<double>> bins = Spectrum(y, first, windowFrames);
        const size_t toneBin = tone.Hz / 50;
        // A component on the Nyquist bin shows an amplitude that depends on its phase, so a tone
        // that lands there (or on DC) says nothing about leakage.
        const size_t nyquistBin = windowFrames / 2;
        const uint32_t landing = tone.Hz % captureRate;
        tone.SpurMeasured = landing != 0 && landing != captureRate / 2;
        double strongest = 0;
        for (size_t k = 1; k < nyquistBin; ++k) {
            if (!(tone.Measured && k == toneBin)) {
                strongest = std::max(strongest, std::abs(bins[k]));
            }
        }
        tone.SpurGain = 2.0 * strongest / static_cast<double>(windowFrames) / toneAmplitude;
        if (tone.Measured) {
            tone.Gain = 2.0 * std::abs(bins[toneBin]) / static_cast<double>(windowFrames) / toneAmplitude;
            const double difference = std::abs(tone.Gain - tone.TheoryGain);
            tone.WithinTolerance =
                tone.TheoryGain > FromDb(-60)
                    ? std::abs(ToDb(tone.Gain) - ToDb(tone.TheoryGain)) <= options.ToleranceDb
                    : difference <= options.ToleranceFloor;
            if (!tone.WithinTolerance) {
                ++result.OutOfTolerance;
            }
            if (tone.Hz <= result.PassbandEdgeHz) {
                tone.DelayCableFrames = ToneDelay(
                    bins[toneBin], tone.Hz, static_cast<double>(CaptureFrameCableTime(first, captureRate)),
                    static_cast<double>(toneStart), coarseDelay);
                if (tone.Hz <= 1000) {
                    lowDelays.push_back(tone.DelayCableFrames);
                }
            }
        }
        result.Tones.push_back(tone);
    }

    // The low tones settle the delay to well within a period of the high ones.
    const double settled = lowDelays.empty() ? coarseDelay : Median(lowDelays);
    std::vector<double> delays;
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    double strongestLeak = 0;
    for (size_t i = 0; i < result.Tones.size(); ++i) {
        ToneResult& tone = result.Tones[i];
        const bool passband = tone.Measured && tone.Hz <= result.PassbandEdgeHz;
        const bool stopband = tone.Hz >= result.StopbandEdgeHz;
        if (passband) {
            const uint64_t toneStart = static_cast<uint64_t>(plan.ToneStartMs[i]) * 48;
            const size_t first = CaptureFrameAt(toneStart + WindowOffsetMs * 48, captureRate);
            const std::vector<std::complex<double>> bins = Spectrum(y, first, windowFrames);
            tone.DelayCableFrames = ToneDelay(bins[tone.Hz / 50], tone.Hz,
                                              static_cast<double>(CaptureFrameCableTime(first, captureRate)),
                                              static_cast<double>(toneStart), settled);
            delays.push_back(tone.DelayCableFrames);
            highest = std::max(highest, ToDb(tone.Gain));
            lowest = std::min(lowest, ToDb(tone.Gain));
        }
        if ((passband || stopband) && tone.SpurMeasured) {
            strongestLeak = std::max(strongestLeak, tone.SpurGain);
        }
        if (stopband && tone.Measured) {
            strongestLeak = std::max(strongestLeak, tone.Gain);
        }
    }
    result.DelayCableFrames = Median(delays);
    for (double d : delays) {
        result.DelaySpread = std::max(result.DelaySpread, std::abs(d - result.DelayCableFrames));
    }
    result.PassbandRippleDb = delays.empty() ? 0.0 : highest - lowest;
    result.StopbandAttenuationDb = -ToDb(strongestLeak);

    double theoryHigh = -std::numeric_limits<double>::infinity();
    double theoryLow = std::numeric_limits<double>::infinity();
    const uint32_t passbandTop = std::min({result.PassbandEdgeHz, renderRate / 2, captureRate / 2});
    for (uint32_t hz = 0; hz <= passbandTop; ++hz) {
        theoryHigh = std::max(theoryHigh, ToDb(theory.GainAt(hz)));
        theoryLow = std::min(theoryLow, ToDb(theory.GainAt(hz)));
    }
    result.TheoryRippleDb = theoryHigh - theoryLow;
    double theoryLeak = 0;
    for (uint32_t hz = result.StopbandEdgeHz; hz <= 24000; ++hz) {
        theoryLeak = std::max(theoryLeak, theory.GainAt(hz));
    }
    result.TheoryStopbandDb = -ToDb(theoryLeak);

    // THD+N and SNR at 997 Hz, -1 dBFS; the pass-through is judged by comparing values instead,
    // because the played tone's own rounding is all its spectrum would show.
    const uint64_t thdStart = static_cast<uint64_t>(plan.ThdStartMs) * 48;
    const size_t first = CaptureFrameAt(thdStart + ThdWindowOffsetMs * 48, captureRate);
    if (!result.Converts) {
        result.BitExact = y.size() >= plan.Signal.size() &&
                          std::equal(plan.Signal.begin(), plan.Signal.end(), y.begin()) &&
                          std::equal(plan.Signal.begin(), plan.Signal.end(), recording.Right.begin());
    }
    if (result.BitExact) {
        result.ThdPlusNDb = -std::numeric_limits<double>::infinity();
        result.SnrDb = std::numeric_limits<double>::infinity();
        result.NoiseFloorDbfs = -std::numeric_limits<double>::infinity();
    } else {
        const size_t thdFrames = static_cast<size_t>(ThdWindowMs) * captureRate / 1000;
        const std::vector<std::complex<double>> bins = Spectrum(y, first, thdFrames);
        const size_t fundamental = ThdHz * ThdWindowMs / 1000;
        double signal = 0;
        double harmonics = 0;
        double rest = 0;
        for (size_t k = 1; k < bins.size(); ++k) {
            const double power = std::norm(bins[k]);
            if (k == fundamental) {
                signal += power;
            } else if (k % fundamental == 0) {
                harmonics += power;
            } else {
                rest += power;
            }
        }
        const double fullScale = std::pow(FullScale * static_cast<double>(thdFrames) / 2.0, 2);
        result.ThdPlusNDb = 10.0 * std::log10((harmonics + rest) / signal);
        result.SnrDb = 10.0 * std::log10(signal / rest);
        result.NoiseFloorDbfs = 10.0 * std::log10(rest / fullScale);
    }
    return result;
}

} // namespace cvanalysis
