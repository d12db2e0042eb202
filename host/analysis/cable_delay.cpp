#include "cable_delay.h"

#include "filter_theory.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace cvanalysis {

namespace {

// Where a symmetric table's impulse response is centred, in CableFrames after the newest input.
template <size_t N> uint32_t SymmetryCentre(const std::array<int32_t, N>& taps) {
    for (size_t j = 0; j < N / 2; ++j) {
        if (taps[j] != taps[N - 1 - j]) {
            std::abort(); // the converters are linear phase by design; anything else is a broken table
        }
    }
    return static_cast<uint32_t>((N - 1) / 2);
}

// The interpolator's phase p, tap j weighs the prototype at CableFrame L*j + p after the input
// frame; the prototype's largest value marks its centre.
template <size_t Phases, size_t Taps>
uint32_t InterpolatorCentre(const std::array<std::array<int32_t, Taps>, Phases>& phases) {
    uint32_t centre = 0;
    int32_t largest = 0;
    for (size_t p = 0; p < Phases; ++p) {
        for (size_t j = 0; j < Taps; ++j) {
            if (phases[p][j] > largest) {
                largest = phases[p][j];
                centre = static_cast<uint32_t>(Phases * j + p);
            }
        }
    }
    return centre;
}

uint32_t RenderDelay(const ConverterTables& tables, uint32_t rate) {
    switch (48000 / rate) {
        case 2:
            return InterpolatorCentre(tables.Up2);
        case 3:
            return InterpolatorCentre(tables.Up3);
        default:
            return 0; // 48 kHz goes straight onto the cable
    }
}

// The decimator of factor M filters on every CableFrame but emits after each Mth, and the frame it
// emits stands for the first of those M: so its output is M - 1 CableFrames earlier than the
// filter's centre alone would say.
uint32_t CaptureDelay(const ConverterTables& tables, uint32_t rate) {
    const uint32_t factor = 48000 / rate;
    switch (factor) {
        case 2:
            return SymmetryCentre(tables.Down2) - (factor - 1);
        case 3:
            return SymmetryCentre(tables.Down3) - (factor - 1);
        default:
            return 0;
    }
}

} // namespace

std::string CableDelay::FramesText() const {
    std::string text = std::to_string(WholeFrames());
    if (RemainderFrames() != 0) {
        text += " " + std::to_string(RemainderFrames()) + "/" + std::to_string(CaptureFactor());
    }
    return text + (CableFrames == CaptureFactor() ? " frame" : " frames");
}

CableDelay ConverterDelay(uint32_t renderRate, uint32_t captureRate) {
    static const ConverterTables tables = BuildTables();
    CableDelay delay;
    delay.RenderRate = renderRate;
    delay.CaptureRate = captureRate;
    delay.CableFrames = RenderDelay(tables, renderRate) + CaptureDelay(tables, captureRate);
    return delay;
}

} // namespace cvanalysis
