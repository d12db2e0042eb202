#include "demo_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane {

namespace {

constexpr double SoundThreshold = 1e-3;
constexpr double EdgeMarginSeconds = 0.02;
constexpr double BlockSeconds = 0.1;
constexpr double AmplitudeTolerance = 0.005; // of full scale
constexpr double MinimumSnrDb = 60.0;

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> ExpectedAmplitudes(const cvhost::StereoTones& tones, uint32_t channels,
                                       uint32_t channel) {
    if (channels == 1) {
        return {tones.Left.Amplitude / 2, tones.Right.Amplitude / 2};
    }
    return channel == 0 ? std::vector<double>{tones.Left.Amplitude, 0.0}
                        : std::vector<double>{0.0, tones.Right.Amplitude};
}

} // namespace

double ToDbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude) : -999.0;
}

CaptureVerdict AnalyseCapture(const cvhost::AudioClient& client, const cvhost::StereoTones& tones) {
    CaptureVerdict verdict;
    const cvhost::ClientFormat& format = client.Format();
    const std::vector<double> samples = cvhost::DecodeFrames(client.Recorded(), format);
    verdict.Frames = samples.size() / format.Channels;

    size_t first = 0;
    size_t last = 0;
    verdict.Sounding = cvhost::FindSoundingSpan(samples, format.Channels, SoundThreshold, &first, &last);
    if (!verdict.Sounding) {
        verdict.Problem = "nothing but silence arrived";
        return verdict;
    }
    verdict.FirstSoundingFrame = first;
    verdict.LastSoundingFrame = last;
    const size_t margin = static_cast<size_t>(EdgeMarginSeconds * format.SampleRate);
    const size_t block = static_cast<size_t>(BlockSeconds * format.SampleRate);
    const size_t begin = first + margin;
    const size_t end = last > margin ? last - margin : 0;
    if (end < begin + block) {
        verdict.Problem = "less than one block of sound to analyse";
        return verdict;
    }
    verdict.Blocks = (end - begin) / block;
    verdict.AnalysedFrames = verdict.Blocks * block;

    const std::vector<double> frequencies = {tones.Left.FrequencyHz, tones.Right.FrequencyHz};
    std::vector<std::vector<std::vector<double>>> amplitudes(
        format.Channels, std::vector<std::vector<double>>(frequencies.size()));
    std::vector<std::vector<double>> snrs(format.Channels);
    for (size_t b = 0; b < verdict.Blocks; ++b) {
        const size_t from = begin + b * block;
        bool clean = true;
        for (uint32_t channel = 0; channel < format.Channels; ++channel) {
            const cvhost::ToneFit fit = cvhost::FitTones(samples, format.Channels, channel, format.SampleRate,
                                                         frequencies, from, from + block);
            const std::vector<double> expected = ExpectedAmplitudes(tones, format.Channels, channel);
            snrs[channel].push_back(fit.SnrDb);
            char problem[160] = "";
            for (size_t k = 0; k < frequencies.size(); ++k) {
                amplitudes[channel][k].push_back(fit.Amplitudes[k]);
                if (std::abs(fit.Amplitudes[k] - expected[k]) > AmplitudeTolerance) {
                    std::snprintf(problem, sizeof(problem),
                                  "block at %.1f s, channel %u: %.0f Hz at %.4f, want %.4f",
                                  static_cast<double>(from) / format.SampleRate, channel, frequencies[k],
                                  fit.Amplitudes[k], expected[k]);
                }
            }
            if (fit.SnrDb < MinimumSnrDb && problem[0] == '\0') {
                std::snprintf(problem, sizeof(problem),
                              "block at %.1f s, channel %u: signal-to-residual %.1f dB",
                              static_cast<double>(from) / format.SampleRate, channel, fit.SnrDb);
            }
            if (problem[0] != '\0') {
                clean = false;
                if (verdict.Problem.empty()) {
                    verdict.Problem = problem;
                }
            }
        }
        verdict.CleanBlocks += clean ? 1 : 0;
    }
    for (uint32_t channel = 0; channel < format.Channels; ++channel) {
        ChannelVerdict result;
        result.Levels = cvhost::MeasureChannel(samples, format.Channels, channel, begin, end);
        result.Expected = ExpectedAmplitudes(tones, format.Channels, channel);
        for (size_t k = 0; k < frequencies.size(); ++k) {
            result.Measured.push_back(Median(amplitudes[channel][k]));
        }
        result.MedianSnrDb = Median(snrs[channel]);
        result.WorstSnrDb = *std::min_element(snrs[channel].begin(), snrs[channel].end());
        verdict.Channels.push_back(result);
    }
    return verdict;
}

} // namespace corvane
