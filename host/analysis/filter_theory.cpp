// The converters' theoretical responses, by FFT of their prototypes (FFTW) on a 48000-point grid,
// so that every whole hertz is a bin.
#include "filter_theory.h"

#include "coefgen_core.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

namespace cvanalysis {

namespace {

constexpr int GridPoints = 48000;
constexpr double Q30 = 1073741824.0;

// |DFT| of the taps, zero-padded to the grid, divided by the gain that the phases add up to.
std::vector<double> Magnitude(const std::vector<double>& taps, double dcGain) {
    double* in = fftw_alloc_real(GridPoints);
    fftw_complex* out = fftw_alloc_complex(GridPoints / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(GridPoints, in, out, FFTW_ESTIMATE);
    for (int i = 0; i < GridPoints; ++i) {
        in[i] = i < static_cast<int>(taps.size()) ? taps[static_cast<size_t>(i)] : 0.0;
    }
    fftw_execute(plan);
    std::vector<double> gain(GridPoints / 2 + 1);
    for (size_t k = 0; k < gain.size(); ++k) {
        gain[k] = std::hypot(out[k][0], out[k][1]) / dcGain;
    }
    fftw_destroy_plan(plan);
    fftw_free(out);
    fftw_free(in);
    return gain;
}

// The interpolator's prototype at 48 kHz: output i of a step is phase i over the input history,
// so prototype tap F*k + i is tap k of phase i. Zero-stuffing divides the gain by F.
template <size_t Phases>
std::vector<double> Interpolator(const std::array<std::array<int32_t, 97>, Phases>& phases) {
    std::vector<double> taps(Phases * 97);
    for (size_t i = 0; i < Phases; ++i) {
        for (size_t k = 0; k < 97; ++k) {
            taps[Phases * k + i] = phases[i][k] / Q30;
        }
    }
    return Magnitude(taps, static_cast<double>(Phases));
}

std::vector<double> Decimator(const std::array<int32_t, 193>& taps) {
    std::vector<double> scaled(taps.size());
    for (size_t i = 0; i < taps.size(); ++i) {
        scaled[i] = taps[i] / Q30;
    }
    return Magnitude(scaled, 1.0);
}

} // namespace

ConverterTables BuildTables() {
    const coefgen::CoefficientTables generated = coefgen::MakeAllTables();
    ConverterTables tables;
    tables.Down2 = generated.Down2;
    tables.Down3 = generated.Down3;
    tables.Up2 = generated.Up2;
    tables.Up3 = generated.Up3;
    return tables;
}

ChainResponse::ChainResponse(const ConverterTables& tables, uint32_t renderRate, uint32_t captureRate)
    : gain_(GridPoints / 2 + 1, 1.0) {
    std::vector<double> up;
    if (renderRate == 24000) {
        up = Interpolator(tables.Up2);
    } else if (renderRate == 16000) {
        up = Interpolator(tables.Up3);
    }
    std::vector<double> down;
    if (captureRate == 24000) {
        down = Decimator(tables.Down2);
    } else if (captureRate == 16000) {
        down = Decimator(tables.Down3);
    }
    for (size_t k = 0; k < gain_.size(); ++k) {
        gain_[k] = (up.empty() ? 1.0 : up[k]) * (down.empty() ? 1.0 : down[k]);
    }
    const uint32_t lowestRate = std::min(renderRate, captureRate);
    if (lowestRate < 48000) {
        stopbandEdgeHz_ = lowestRate / 2;
        const double limit = std::pow(10.0, PassbandFlatnessDb / 20.0);
        uint32_t hz = 0;
        while (hz < stopbandEdgeHz_ && gain_[hz + 1] <= limit && gain_[hz + 1] >= 1.0 / limit) {
            ++hz;
        }
        passbandEdgeHz_ = hz;
    }
}

} // namespace cvanalysis
