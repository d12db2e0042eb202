// Measuring what the cable does to sound, through the real driver, for one render rate and one
// capture rate: a stepped sine (one 40 ms tone at a time, every ToneStepHz up to the render
// stream's Nyquist frequency), a 997 Hz tone at -1 dBFS and an impulse, played in one run. From
// the recording: the magnitude response at each tone against the tables' theory, the group delay
// in CableFrames, pass band ripple and stop band attenuation, THD+N, SNR and the noise floor, and
// the impulse response.
#pragma once

#include "filter_theory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cvanalysis {

struct AnalysisOptions {
    uint32_t ToneStepHz = 250;   // a multiple of 50
    double ToneLevelDbfs = -6.0; // leaves room for the filters' overshoot at each tone's onset
    // The largest difference allowed between a measured gain and the theory, in dB where the
    // theory is above -60 dB, and as an amplitude relative to full scale below.
    // Both stand well above what 32-bit rounding and double precision leave (about 1e-9 of full
    // scale) and well below what one tap off by 2^-16 of unity moves.
    double ToleranceDb = 1e-5;
    double ToleranceFloor = 1e-8;
};

struct ToneResult {
    uint32_t Hz = 0;
    bool Measured = false; // below both streams' Nyquist frequencies, so it reaches the capture
    double Gain = 0;       // measured, linear
    double TheoryGain = 0; // from the tables
    bool WithinTolerance = true;
    double DelayCableFrames = 0; // from the tone's phase, pass band tones only
    bool SpurMeasured = false;   // the tone does not land on the recording's DC or Nyquist bin
    double SpurGain = 0;         // the strongest other component of the window, relative to the tone
};

struct PairResult {
    uint32_t RenderRate = 0;
    uint32_t CaptureRate = 0;
    std::vector<ToneResult> Tones;
    uint32_t PassbandEdgeHz = 0;
    uint32_t StopbandEdgeHz = 0;
    double DelayCableFrames = 0;      // median over the pass band tones
    double DelaySpread = 0;           // largest difference of a tone's delay from the median
    double PassbandRippleDb = 0;      // measured: highest minus lowest gain in the pass band
    double TheoryRippleDb = 0;        // the same over the theory's 1 Hz grid
    double StopbandAttenuationDb = 0; // measured: the strongest leakage or image, below the tone
    double TheoryStopbandDb = 0;      // the theory's smallest attenuation beyond the stop band edge
    bool Converts = true;             // false for 48000 Hz on both sides
    bool BitExact = false;            // pass-through only: every recorded value equals the played one
    double ThdPlusNDb = 0;            // 997 Hz at -1 dBFS; -infinity when nothing was added
    double SnrDb = 0;                 // +infinity when nothing was added
    double NoiseFloorDbfs = 0;        // -infinity when nothing was added
    // Recorded impulse response: (cable time relative to the impulse, value relative to it).
    std::vector<std::pair<double, double>> Impulse;
    size_t OutOfTolerance = 0; // tones whose gain left the theory's tolerance
    std::string Problem;       // set when the run itself failed
};

PairResult AnalysePair(const std::string& driverModule, const ConverterTables& theoryTables,
                       uint32_t renderRate, uint32_t captureRate, const AnalysisOptions& options = {});

} // namespace cvanalysis
