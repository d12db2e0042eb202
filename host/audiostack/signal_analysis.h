// Test signals for render clients and measurements of what capture clients recorded: levels, and
// a least-squares fit of known tones that tells how much of the signal arrived and how clean it is.
#pragma once

#include "audiostack/wave_format.h"

#include <cstddef>
#include <vector>

namespace cvhost {

struct Tone {
    double FrequencyHz = 0;
    double Amplitude = 0; // of full scale
};

// One tone per channel of a stereo source; a mono client hears the average of the two.
struct StereoTones {
    Tone Left;
    Tone Right;
};

// Interleaved samples of frames [firstFrame, firstFrame + frames) of the tones at the format's
// rate and channel count.
std::vector<double> GenerateTones(const StereoTones& tones, const ClientFormat& format, size_t firstFrame,
                                  size_t frames);

struct ChannelLevels {
    double Peak = 0;
    double Rms = 0;
};

// Levels of one channel over frames [begin, end) of interleaved samples.
ChannelLevels MeasureChannel(const std::vector<double>& samples, uint32_t channels, uint32_t channel,
                             size_t begin, size_t end);

// Frames [first, last] that hold a sample above threshold in any channel; false when none does.
bool FindSoundingSpan(const std::vector<double>& samples, uint32_t channels, double threshold, size_t* first,
                      size_t* last);

struct ToneFit {
    std::vector<double> Amplitudes; // per requested frequency
    double ResidualRms = 0;         // what the tones and a constant do not explain
    double SignalRms = 0;
    double SnrDb = 0; // fitted signal against residual
};

// Least-squares fit of sines at the given frequencies (plus a constant) to one channel over frames
// [begin, end).
ToneFit FitTones(const std::vector<double>& samples, uint32_t channels, uint32_t channel, double sampleRate,
                 const std::vector<double>& frequenciesHz, size_t begin, size_t end);

} // namespace cvhost
