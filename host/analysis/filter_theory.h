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

// Linear gain at every whole hertz from 0 to 24000 (24001 values).
class ChainResponse {
public:
    // Render rate and capture rate: 16000, 24000 or 48000 each.
    ChainResponse(const ConverterTables& tables, uint32_t renderRate, uint32_t captureRate);
    double GainAt(uint32_t hertz) const { return gain_.at(hertz); }
    const std::vector<double>& Gains() const { return gain_; }

private:
    std::vector<double> gain_;
};

// The cut-off of a converter of factor 2 or 3 (the -6 dB point of its prototype), in hertz.
uint32_t CutoffHz(uint32_t factor);
// The chain's pass band ends, and its stop band begins, 1 kHz either side of the lowest cut-off
// of the converters in it; 24000 for a chain that does not convert.
uint32_t PassbandEdgeHz(uint32_t renderRate, uint32_t captureRate);
uint32_t StopbandEdgeHz(uint32_t renderRate, uint32_t captureRate);

} // namespace cvanalysis
