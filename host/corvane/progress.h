// The progress shown on standard error while a route runs, only when standard error is a terminal,
// the user did not ask for quiet (-q) and the input lasts more than a second (or its length is not
// known): a line for the run (time, the engine timer's late callbacks and skipped ms) and a line per
// stream (frames, frames lost, and in real time the level), redrawn in place, each cut to the
// terminal's width so that none wraps. The figures are the verdict's own, counted so far: the last
// lines, drawn once the streams stopped, show what the verdict then says.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace corvane {

struct LiveStream {
    std::string Name;
    uint64_t Frames = 0;     // the render stream: handed to the driver; a capture: in its recording
    uint64_t LostFrames = 0; // as the verdict counts them
    double PeakDbfs = -120;  // since the last line, captures in real time only
    bool Capture = false;
};

struct LiveEngine {
    uint64_t LateCallbacks = 0; // engine timer callbacks a whole ms or more late
    uint64_t SkippedMs = 0;
};

class Progress {
public:
    // totalSeconds 0: the length is not known. `forcedTo` (tests) shows the lines there whatever
    // standard error is and however short the input.
    Progress(bool realTime, double totalSeconds, bool quiet, std::FILE* forcedTo = nullptr);
    bool Enabled() const { return enabled_; }
    // True when a line is due (at most four times a second).
    bool Due();
    void Show(double playedSeconds, const LiveEngine& engine, const std::vector<LiveStream>& streams);
    void Finish(); // leaves the last lines in place

private:
    bool enabled_ = false;
    bool realTime_ = false;
    double totalSeconds_ = 0;
    std::FILE* out_ = stderr;
    size_t linesShown_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

} // namespace corvane
