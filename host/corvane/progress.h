// The progress shown on standard error while a route runs, only when standard error is a terminal
// and the input lasts more than a second: one line in virtual time; in real time a live line per
// stream (level, frames, packets, late and lost counts), redrawn in place.
#pragma once

#include "audiostack/audio_client.h"

#include <chrono>
#include <string>
#include <vector>

namespace corvane {

struct LiveStream {
    std::string Name;
    cvhost::ClientCounters Counters;
    uint64_t Frames = 0;
    double PeakDbfs = -120; // since the last line, captures only
    bool Capture = false;
};

class Progress {
public:
    Progress(bool realTime, double totalSeconds);
    bool Enabled() const { return enabled_; }
    // True when a line is due (at most four times a second).
    bool Due();
    void Show(double playedSeconds, const std::vector<LiveStream>& streams);
    void Finish(); // leaves the last lines in place

private:
    bool enabled_ = false;
    bool realTime_ = false;
    double totalSeconds_ = 0;
    size_t linesShown_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace corvane
