// What the demo concludes about one recording. The recording is cut into blocks of 100 ms and the
// demo tones are fitted to each block, so that a glitch (a skipped millisecond in real time)
// spoils only the block it falls in and can be counted. The file is read block by block, twice
// (once to find where the sound is, once to fit it): memory does not grow with its length.
#pragma once

#include "audiostack/signal_analysis.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct ChannelVerdict {
    cvhost::ChannelLevels Levels; // over the analysed blocks
    std::vector<double> Expected; // amplitude per demo tone
    std::vector<double> Measured; // median over the blocks
    double MedianSnrDb = 0;
    double WorstSnrDb = 0;
};

struct CaptureVerdict {
    cvhost::ClientFormat Format;
    uint64_t Frames = 0;
    bool Sounding = false;
    uint64_t FirstSoundingFrame = 0;
    uint64_t LastSoundingFrame = 0;
    uint64_t AnalysedFrames = 0;
    size_t Blocks = 0;
    size_t CleanBlocks = 0; // every channel carries the expected tones, cleanly
    std::vector<ChannelVerdict> Channels;
    std::string Problem; // the first thing wrong with an unclean block, or with the recording
};

// Fits the demo tones between the first and last sounding frame of the recording at `path`, less a
// margin at each end where the filters fade in and out. A file that cannot be read is a Problem.
CaptureVerdict AnalyseRecording(const std::string& path, const cvhost::StereoTones& tones);

double ToDbfs(double amplitude);

} // namespace corvane
