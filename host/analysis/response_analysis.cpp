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
    return static_cast<size_t>((cableTime + factor - 1) / factor);
}

// Where a component of `hz` on the cable lands in a recording at `rate`: folded into 0..rate/2.
uint32_t FoldedHz(uint32_t hz, uint32_t rate) {
    const uint32_t within = hz % rate;
    return within > rate / 2 ? rate - within : within;
}

// A played tone on the cable: the tone itself and, after an interpolator, its images at every
// multiple of the render rate plus and minus it, up to (not including) the cable's 24 kHz.
std::vector<uint32_t> CableComponents(uint32_t hz, uint32_t renderRate) {
    std::vector<uint32_t> components{hz};
    if (renderRate < 48000) {
        for (uint32_t multiple = renderRate; multiple - hz < 24000; multiple += renderRate) {
            components.push_back(multiple - hz);
            if (multiple + hz < 24000) {
                components.push_back(multiple + hz);
            }
        }
    }
    return components;
}

bool WithinTolerance(double gain, double theory, const AnalysisOptions& options) {
    return theory > FromDb(-60) ? std::abs(ToDb(gain) - ToDb(theory)) <= options.ToleranceDb
                                : std::abs(gain - theory) <= options.ToleranceFloor;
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

// The stop band components of one played tone, each measured in the bin of the window it lands
// in, where no other component of the tone lands and the bin is neither DC nor the Nyquist bin
// (whose amplitude depends on the phase).
void MeasureStopband(PairResult& result, const ChainResponse& theory, uint32_t playedHz,
                     const std::vector<std::complex<double>>& bins, size_t windowFrames, double toneAmplitude,
                     const AnalysisOptions& options) {
    const std::vector<uint32_t> components = CableComponents(playedHz, result.RenderRate);
    const size_t nyquistBin = windowFrames / 2;
    for (uint32_t hz : components) {
        if (hz < result.StopbandEdgeHz) {
            continue;
        }
        const uint32_t heard = FoldedHz(hz, result.CaptureRate);
        const size_t bin = heard / 50;
        const auto sharing = std::count_if(components.begin(), components.end(), [&](uint32_t other) {
            return FoldedHz(other, result.CaptureRate) / 50 == bin;
        });
        if (sharing != 1 || bin == 0 || bin >= nyquistBin) {
            continue;
        }
        StopbandPoint point;
        point.CableHz = hz;
        point.PlayedHz = playedHz;
        point.HeardHz = heard;
        point.Gain = 2.0 * std::abs(bins[bin]) / static_cast<double>(windowFrames) / toneAmplitude;
        point.TheoryGain = theory.GainAt(hz);
        point.WithinTolerance = WithinTolerance(point.Gain, point.TheoryGain, options);
        if (!point.WithinTolerance) {
            ++result.OutOfTolerance;
        }
        result.Stopband.push_back(point);
    }
}

} // namespace

uint32_t DistortionBandLowHz() {
    return 20;
}

uint32_t DistortionBandHighHz(uint32_t rate) {
    return std::min<uint32_t>(20000, rate / 100 * 45);
}

DistortionResult MeasureDistortion(const std::vector<int32_t>& samples, size_t first, size_t count,
                                   uint32_t rate, uint32_t hz) {
    DistortionResult result;
    result.BandLowHz = DistortionBandLowHz();
    result.BandHighHz = DistortionBandHighHz(rate);
    const std::vector<std::complex<double>> bins = Spectrum(samples, first, count);
    // Bin k is k * rate / count hertz; the band takes the bins whose centre lies inside it.
    const size_t lowBin = (static_cast<size_t>(result.BandLowHz) * count + rate - 1) / rate;
    const size_t highBin = std::min(static_cast<size_t>(result.BandHighHz) * count / rate, bins.size() - 1);
    const size_t fundamental = static_cast<size_t>(hz) * count / rate;
    if (fundamental < lowBin || fundamental > highBin) {
        // No fundamental in the band to measure against.
        const double none = std::numeric_limits<double>::quiet_NaN();
        result.ThdPlusNDb = result.ThdDb = result.SnrDb = result.NoiseFloorDbfs = none;
        return result;
    }
    double signal = 0;
    double harmonics = 0;
    double noise = 0;
    for (size_t k = std::max<size_t>(lowBin, 1); k <= highBin; ++k) {
        const double power = std::norm(bins[k]);
        if (k == fundamental) {
            signal = power;
        } else if (k % fundamental == 0) {
            harmonics += power;
        } else {
            noise += power;
        }
    }
    const double fullScaleSine = std::pow(FullScale * static_cast<double>(count) / 2.0, 2);
    auto db = [](double ratio) { return 10.0 * std::log10(ratio); };
    result.ThdPlusNDb = db((harmonics + noise) / signal);
    result.ThdDb = db(harmonics / signal);
    result.SnrDb = db(signal / noise);
    result.NoiseFloorDbfs = db(noise / fullScaleSine);
    return result;
}

PairResult AnalysePair(const std::string& driverModule, const ConverterTables& theoryTables,
                       uint32_t renderRate, uint32_t captureRate, const AnalysisOptions& options) {
    PairResult result;
    result.RenderRate = renderRate;
    result.CaptureRate = captureRate;
    result.Converts = renderRate != 48000 || captureRate != 48000;
    const ChainResponse theory(theoryTables, renderRate, captureRate);
    result.PassbandEdgeHz = theory.PassbandEdgeHz();
    result.StopbandEdgeHz = theory.StopbandEdgeHz();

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
        MeasureStopband(result, theory, tone.Hz, bins, windowFrames, toneAmplitude, options);
        if (tone.Measured) {
            tone.Gain = 2.0 * std::abs(bins[toneBin]) / static_cast<double>(windowFrames) / toneAmplitude;
            tone.WithinTolerance = WithinTolerance(tone.Gain, tone.TheoryGain, options);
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
    for (size_t i = 0; i < result.Tones.size(); ++i) {
        ToneResult& tone = result.Tones[i];
        const bool passband = tone.Measured && tone.Hz <= result.PassbandEdgeHz;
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
    }
    result.DelayCableFrames = Median(delays);
    for (double d : delays) {
        result.DelaySpread = std::max(result.DelaySpread, std::abs(d - result.DelayCableFrames));
    }
    result.PassbandRippleDb = delays.empty() ? 0.0 : highest - lowest;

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
        if (theory.GainAt(hz) > theoryLeak) {
            theoryLeak = theory.GainAt(hz);
            result.TheoryStopbandWorstHz = hz;
        }
    }
    result.TheoryStopbandDb = -ToDb(theoryLeak);
    double measuredLeak = 0;
    double theoryLeakThere = 0;
    for (const StopbandPoint& point : result.Stopband) {
        measuredLeak = std::max(measuredLeak, point.Gain);
        theoryLeakThere = std::max(theoryLeakThere, point.TheoryGain);
    }
    const double none = std::numeric_limits<double>::quiet_NaN();
    result.StopbandAttenuationDb = result.Stopband.empty() ? none : -ToDb(measuredLeak);
    result.TheoryAtMeasuredStopbandDb = result.Stopband.empty() ? none : -ToDb(theoryLeakThere);
    if (!result.Converts) {
        result.StopbandNotMeasured = "nothing converts, so nothing is filtered: there is no stop band";
    } else if (renderRate == captureRate) {
        result.StopbandNotMeasured =
            "render and capture at one rate: every image the interpolator leaves folds back onto the tone "
            "itself in the recording, so nothing of the stop band has a frequency of its own to be measured "
            "at "
            "(the decimator's stop band is measured alone at render 48000 Hz, the interpolator's at capture "
            "48000 Hz)";
    } else if (result.Stopband.empty()) {
        result.StopbandNotMeasured = "no stop band component landed in a bin of its own";
    }

    // THD+N at 997 Hz, -1 dBFS, over one second of the recording and of the tone as played.
    const uint64_t thdStart = static_cast<uint64_t>(plan.ThdStartMs) * 48;
    const size_t first = CaptureFrameAt(thdStart + ThdWindowOffsetMs * 48, captureRate);
    if (!result.Converts) {
        result.BitExact = y.size() >= plan.Signal.size() &&
                          std::equal(plan.Signal.begin(), plan.Signal.end(), y.begin()) &&
                          std::equal(plan.Signal.begin(), plan.Signal.end(), recording.Right.begin());
    }
    result.Distortion = MeasureDistortion(y, first, static_cast<size_t>(ThdWindowMs) * captureRate / 1000,
                                          captureRate, ThdHz);
    result.PlayedDistortion = MeasureDistortion(
        plan.Signal, static_cast<size_t>(plan.ThdStartMs + ThdWindowOffsetMs) * renderRate / 1000,
        static_cast<size_t>(ThdWindowMs) * renderRate / 1000, renderRate, ThdHz);
    return result;
}

} // namespace cvanalysis
