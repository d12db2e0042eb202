/*
 * Builds the test signal and measures recordings of it, all on interleaved, frame-major doubles.
 * GenerateTones evaluates each sine at absolute frame indices, so calls with advancing firstFrame
 * join without a phase jump. MeasureChannel and FindSoundingSpan read one channel or every channel
 * of a captured buffer, clamping the frame range to the frames the buffer holds. FitTones
 * accumulates the normal equations of a least-squares fit of a cos/sin pair per frequency plus a
 * constant, solves them with the local Gaussian elimination, and compares the fitted model with
 * what it leaves unexplained to give amplitudes and an SNR.
 */
#include "audiostack/signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cvhost {

std::vector<double> GenerateTones(const StereoTones& tones, const ClientFormat& format, size_t firstFrame,
                                  size_t frames) {
    std::vector<double> samples(frames * format.Channels);
    // Radians per frame per hertz: times a frequency and a frame index it gives the phase, e.g. 1
    // kHz at 48000 Hz advances 2π/48 per frame.
    const double step = 2.0 * std::numbers::pi / format.SampleRate;
    for (size_t i = 0; i < frames; ++i) {
        const double n = static_cast<double>(firstFrame + i);
        const double left = tones.Left.Amplitude * std::sin(step * tones.Left.FrequencyHz * n);
        const double right = tones.Right.Amplitude * std::sin(step * tones.Right.FrequencyHz * n);
        // A mono format gets the mean of both tones at each instant, e.g. left 0.4 and right 0.2
        // give 0.3.
        if (format.Channels == 1) {
            samples[i] = (left + right) / 2;
        } else {
            samples[2 * i] = left;
            samples[2 * i + 1] = right;
        }
    }
    return samples;
}

ChannelLevels MeasureChannel(const std::vector<double>& samples, uint32_t channels, uint32_t channel,
                             size_t begin, size_t end) {
    ChannelLevels levels;
    // An end past the data, e.g. SIZE_MAX meaning "to the end", is cut to the last whole frame the
    // buffer holds.
    end = std::min(end, samples.size() / channels);
    // An empty or inverted range returns zero peak and RMS instead of dividing by a zero frame
    // count.
    if (begin >= end) {
        return levels;
    }
    double sumSquares = 0;
    for (size_t i = begin; i < end; ++i) {
        const double v = samples[i * channels + channel];
        levels.Peak = std::max(levels.Peak, std::abs(v));
        sumSquares += v * v;
    }
    levels.Rms = std::sqrt(sumSquares / static_cast<double>(end - begin));
    return levels;
}

bool FindSoundingSpan(const std::vector<double>& samples, uint32_t channels, double threshold, size_t* first,
                      size_t* last) {
    const size_t frames = samples.size() / channels;
    bool found = false;
    // *first is set only at the first frame with any channel above threshold, while *last moves on
    // to every later such frame; when nothing exceeds threshold both outputs are left untouched.
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            if (std::abs(samples[i * channels + c]) > threshold) {
                if (!found) {
                    *first = i;
                    found = true;
                }
                *last = i;
            }
        }
    }
    return found;
}

namespace {

// Solves the symmetric system a x = b in place by Gaussian elimination with partial pivoting.
std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t row = col + 1; row < n; ++row) {
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) {
                pivot = row;
            }
        }
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        // A zero pivot, as when two requested frequencies are equal and their columns coincide,
        // skips elimination for that column; back-substitution then sets that unknown to 0 instead
        // of dividing by zero.
        if (a[col][col] == 0) {
            continue;
        }
        for (size_t row = col + 1; row < n; ++row) {
            const double factor = a[row][col] / a[col][col];
            for (size_t k = col; k < n; ++k) {
                a[row][k] -= factor * a[col][k];
            }
            b[row] -= factor * b[col];
        }
    }
    std::vector<double> x(n, 0.0);
    // Back-substitution from the last row up; the i-- > 0 test lets the unsigned index stop after
    // row 0.
    for (size_t i = n; i-- > 0;) {
        double sum = b[i];
        for (size_t k = i + 1; k < n; ++k) {
            sum -= a[i][k] * x[k];
        }
        x[i] = a[i][i] == 0 ? 0 : sum / a[i][i];
    }
    return x;
}

} // namespace

ToneFit FitTones(const std::vector<double>& samples, uint32_t channels, uint32_t channel, double sampleRate,
                 const std::vector<double>& frequenciesHz, size_t begin, size_t end) {
    ToneFit fit;
    fit.Amplitudes.assign(frequenciesHz.size(), 0.0);
    end = std::min(end, samples.size() / channels);
    // On an empty range the amplitudes stay zero and the RMS and SNR fields keep their defaults.
    if (begin >= end) {
        return fit;
    }
    // Basis: cos and sin per frequency, then a constant.
    const size_t unknowns = 2 * frequenciesHz.size() + 1;
    // normal accumulates the sum over frames of basis times basis transposed and rhs the sum of
    // basis times sample, so solving normal x = rhs yields the least-squares coefficients.
    std::vector<std::vector<double>> normal(unknowns, std::vector<double>(unknowns, 0.0));
    std::vector<double> rhs(unknowns, 0.0);
    std::vector<double> basis(unknowns);
    auto fillBasis = [&](size_t i) {
        // Time comes from the absolute frame index i, not i - begin, so fitted phases line up with
        // a signal generated from frame 0.
        const double t = static_cast<double>(i) / sampleRate;
        for (size_t k = 0; k < frequenciesHz.size(); ++k) {
            const double phase = 2.0 * std::numbers::pi * frequenciesHz[k] * t;
            basis[2 * k] = std::cos(phase);
            basis[2 * k + 1] = std::sin(phase);
        }
        basis[unknowns - 1] = 1.0;
    };
    for (size_t i = begin; i < end; ++i) {
        fillBasis(i);
        const double y = samples[i * channels + channel];
        for (size_t r = 0; r < unknowns; ++r) {
            rhs[r] += basis[r] * y;
            for (size_t c = 0; c < unknowns; ++c) {
                normal[r][c] += basis[r] * basis[c];
            }
        }
    }
    const std::vector<double> x = Solve(normal, rhs);
    for (size_t k = 0; k < frequenciesHz.size(); ++k) {
        // A sine of any phase equals a·cos + b·sin with amplitude hypot(a, b), e.g. coefficients
        // 0.3 and 0.4 give 0.5.
        fit.Amplitudes[k] = std::hypot(x[2 * k], x[2 * k + 1]);
    }
    double residualSquares = 0;
    double signalSquares = 0;
    for (size_t i = begin; i < end; ++i) {
        fillBasis(i);
        double model = 0;
        // The sum stops before the constant, so SignalRms counts only the tones; the constant is
        // subtracted from the residual separately.
        for (size_t r = 0; r + 1 < unknowns; ++r) {
            model += basis[r] * x[r];
        }
        const double y = samples[i * channels + channel];
        const double residual = y - model - x[unknowns - 1];
        residualSquares += residual * residual;
        signalSquares += model * model;
    }
    const double count = static_cast<double>(end - begin);
    fit.ResidualRms = std::sqrt(residualSquares / count);
    fit.SignalRms = std::sqrt(signalSquares / count);
    // A residual of exactly zero reports 300 dB instead of the log of infinity; e.g. signal RMS
    // 0.5 against residual 0.0005 gives 60 dB.
    fit.SnrDb = fit.ResidualRms > 0 ? 20.0 * std::log10(fit.SignalRms / fit.ResidualRms) : 300.0;
    return fit;
}

} // namespace cvhost
