// Measuring what the cable does to sound, through the real driver, for one render rate and one
// capture rate: a stepped sine (one 40 ms tone at a time, every ToneStepHz up to the render
// stream's Nyquist frequency), a 997 Hz tone at -1 dBFS and an impulse, played in one run. From
// the recording: the magnitude response at each tone against the tables' theory, the stop band
// where the rates let it be heard, the group delay in CableFrames, pass band ripple, THD+N, SNR
// and the noise floor, and the impulse response.
#pragma once

#include "filter_theory.h"

#include <cstdint>
#include <string>
#include <utility>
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
};

// One component of a played tone that lies in the stop band on the cable (the tone itself above
// the lower Nyquist frequency, or an image the interpolator left), measured where the capture
// stream's rate folds it to, in a bin no other component of that tone reaches.
struct StopbandPoint {
    uint32_t CableHz = 0;  // its frequency on the 48 kHz cable
    uint32_t PlayedHz = 0; // the tone that made it
    uint32_t HeardHz = 0;  // where it lands in the recording
    double Gain = 0;       // measured, linear, relative to the played tone
    double TheoryGain = 0;
    bool WithinTolerance = true;
};

// THD+N of a recorded sine within a stated band: every bit of power in the band except the
// fundamental's bin, relative to the fundamental's power.
struct DistortionResult {
    uint32_t BandLowHz = 0;
    uint32_t BandHighHz = 0;
    double ThdPlusNDb = 0;     // (harmonics + noise) / fundamental
    double ThdDb = 0;          // harmonics alone / fundamental
    double SnrDb = 0;          // fundamental / noise without harmonics
    double NoiseFloorDbfs = 0; // noise without harmonics / a full-scale sine's power
};

// The measuring band for a sine recorded at `rate`: 20 Hz to min(20 kHz, 0.45 x rate).
uint32_t DistortionBandLowHz();
uint32_t DistortionBandHighHz(uint32_t rate);

// THD+N of `count` samples from `first`, of a sine of `hz` that completes a whole number of
// periods in them (so it lies on one bin and no window is needed), at `rate` Hz, full scale 2^31.
DistortionResult MeasureDistortion(const std::vector<int32_t>& samples, size_t first, size_t count,
                                   uint32_t rate, uint32_t hz);

struct PairResult {
    uint32_t RenderRate = 0;
    uint32_t CaptureRate = 0;
    std::vector<ToneResult> Tones;
    uint32_t PassbandEdgeHz = 0;
    uint32_t StopbandEdgeHz = 0;
    double DelayCableFrames = 0; // median over the pass band tones
    double DelaySpread = 0;      // largest difference of a tone's delay from the median
    double PassbandRippleDb = 0; // measured: highest minus lowest gain in the pass band
    double TheoryRippleDb = 0;   // the same over the theory's 1 Hz grid
    // The stop band as measured, and why not where it cannot be.
    std::vector<StopbandPoint> Stopband;
    std::string StopbandNotMeasured;
    double StopbandAttenuationDb = 0;      // measured: the weakest attenuation of a point
    double TheoryAtMeasuredStopbandDb = 0; // the theory's weakest at the same frequencies
    double TheoryStopbandDb = 0;           // the theory's weakest anywhere beyond the edge
    uint32_t TheoryStopbandWorstHz = 0;    // where that is
    bool Converts = true;                  // false for 48000 Hz on both sides
    bool BitExact = false;                 // pass-through only: every recorded value equals the played one
    // 997 Hz at -1 dBFS, recorded, and the same measurement of the tone as played: the 32-bit
    // test tone's own rounding is the floor every pair starts from.
    DistortionResult Distortion;
    DistortionResult PlayedDistortion;
    // Recorded impulse response: (cable time relative to the impulse, value relative to it).
    std::vector<std::pair<double, double>> Impulse;
    size_t OutOfTolerance = 0; // tones and stop band points whose gain left the theory's tolerance
    std::string Problem;       // set when the run itself failed
};

PairResult AnalysePair(const std::string& driverModule, const ConverterTables& theoryTables,
                       uint32_t renderRate, uint32_t captureRate, const AnalysisOptions& options = {});

} // namespace cvanalysis
