// The progress shown on standard error while a route runs, only when standard error is a terminal,
// the user did not ask for quiet (-q) and the input lasts more than a second (or its length is not
// known): one line in virtual time; in real time a live line per stream (level, frames, late and
// lost counts), redrawn in place, each cut to the terminal's width so that none wraps.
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
    // totalSeconds 0: the length is not known.
    Progress(bool realTime, double totalSeconds, bool quiet);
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
