// What the rate converters should do to sound, computed from their coefficient tables alone: the
// magnitude of the render-side interpolator and the capture-side decimator, and of the chain a
// render rate and a capture rate put in series, on a 1 Hz grid of the 48 kHz cable.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace cvanalysis {

// Q30 taps as the driver holds them: tap j multiplies the history frame j steps older.
struct ConverterTables {
    std::array<int32_t, 193> Down2{};
    std::array<int32_t, 193> Down3{};
    std::array<std::array<int32_t, 97>, 2> Up2{};
    std::array<std::array<int32_t, 97>, 3> Up3{};
};

// The tables the build generates.
ConverterTables BuildTables();

// Linear gain at every whole hertz from 0 to 24000 (24001 values), and the band edges read off it.
class ChainResponse {
public:
    // How far from 0 dB the pass band may stray.
    static constexpr double PassbandFlatnessDb = 0.001;

    // Render rate and capture rate: 16000, 24000 or 48000 each.
    ChainResponse(const ConverterTables& tables, uint32_t renderRate, uint32_t captureRate);
    double GainAt(uint32_t hertz) const { return gain_.at(hertz); }
    const std::vector<double>& Gains() const { return gain_; }

    // The pass band: from 0 Hz up to the highest frequency below which the gain never strays
    // more than PassbandFlatnessDb from 0 dB. 24000 for a chain that does not convert.
    uint32_t PassbandEdgeHz() const { return passbandEdgeHz_; }
    // The stop band: everything at or above the Nyquist frequency of the lower converted rate,
    // where a decimator's input would alias and an interpolator leaves its images. 24000 (no stop
    // band) for a chain that does not convert.
    uint32_t StopbandEdgeHz() const { return stopbandEdgeHz_; }
    bool Converts() const { return stopbandEdgeHz_ < 24000; }

private:
    std::vector<double> gain_;
    uint32_t passbandEdgeHz_ = 24000;
    uint32_t stopbandEdgeHz_ = 24000;
};

} // namespace cvanalysis
