#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace corvane {

Progress::Progress(bool realTime, double totalSeconds)
    : enabled_(totalSeconds > 1.0 && ::isatty(STDERR_FILENO)), realTime_(realTime),
      totalSeconds_(totalSeconds) {}

bool Progress::Due() {
    if (!enabled_) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(250)) {
        return false;
    }
    last_ = now;
    return true;
}

void Progress::Show(double playedSeconds, const std::vector<LiveStream>& streams) {
    if (!enabled_) {
        return;
    }
    if (linesShown_ > 1) {
        std::fprintf(stderr, "\033[%zuA", linesShown_ - 1); // back to the first line
    }
    std::fprintf(stderr, "\r\033[K%s %.1f of %.1f s", realTime_ ? "playing" : "routing", playedSeconds,
                 totalSeconds_);
    linesShown_ = 1;
    if (realTime_) {
        for (const LiveStream& stream : streams) {
            const cvhost::ClientCounters& c = stream.Counters;
            if (stream.Capture) {
                std::fprintf(
                    stderr,
                    "\n\033[K  %-24.24s %6.1f dBFS %10llu frames %7llu packets %4llu missed %4llu torn",
                    stream.Name.c_str(), stream.PeakDbfs, static_cast<unsigned long long>(stream.Frames),
                    static_cast<unsigned long long>(c.CapturePacketsRead),
                    static_cast<unsigned long long>(c.CapturePacketsMissed),
                    static_cast<unsigned long long>(c.CaptureTornReads));
            } else {
                std::fprintf(stderr, "\n\033[K  %-24.24s %16llu frames %7llu packets %4llu late",
                             stream.Name.c_str(), static_cast<unsigned long long>(c.RenderFramesWritten),
                             static_cast<unsigned long long>(c.RenderPacketsSet),
                             static_cast<unsigned long long>(c.RenderPacketsLate));
            }
            ++linesShown_;
        }
    }
    std::fflush(stderr);
}

void Progress::Finish() {
    if (enabled_ && linesShown_ > 0) {
        std::fprintf(stderr, "\n");
        linesShown_ = 0;
    }
}

} // namespace corvane
