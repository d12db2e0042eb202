#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace corvane {

namespace {

// The terminal's width now (it may have been resized since the last line), COLUMNS or 80 without one.
size_t TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        const long value = std::strtol(columns, nullptr, 10);
        if (value > 0) {
            return static_cast<size_t>(value);
        }
    }
    return 80;
}

// One line that fits: a line as wide as the terminal would wrap on some terminals and break the
// redraw, so the last column stays free.
std::string Fit(std::string line, size_t columns) {
    const size_t room = columns > 1 ? columns - 1 : 1;
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

std::string Printed(const char* format, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

} // namespace

Progress::Progress(bool realTime, double totalSeconds, bool quiet)
    : enabled_(!quiet && totalSeconds >= 0 && (totalSeconds == 0 || totalSeconds > 1.0) &&
               ::isatty(STDERR_FILENO)),
      realTime_(realTime), totalSeconds_(totalSeconds) {}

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
    const size_t columns = TerminalColumns();
    std::vector<std::string> lines;
    const char* verb = realTime_ ? "playing" : "routing";
    lines.push_back(totalSeconds_ > 0 ? Printed("%s %.1f of %.1f s", verb, playedSeconds, totalSeconds_)
                                      : Printed("%s %.1f s (length unknown)", verb, playedSeconds));
    if (realTime_) {
        for (const LiveStream& stream : streams) {
            const cvhost::ClientCounters& c = stream.Counters;
            if (stream.Capture) {
                lines.push_back(Printed("  %-20.20s %6.1f dBFS %9llu frames %3llu missed %3llu torn",
                                        stream.Name.c_str(), stream.PeakDbfs,
                                        static_cast<unsigned long long>(stream.Frames),
                                        static_cast<unsigned long long>(c.CapturePacketsMissed),
                                        static_cast<unsigned long long>(c.CaptureTornReads)));
            } else {
                lines.push_back(Printed("  %-20.20s %16llu frames %3llu late", stream.Name.c_str(),
                                        static_cast<unsigned long long>(c.RenderFramesWritten),
                                        static_cast<unsigned long long>(c.RenderPacketsLate)));
            }
        }
    }
    if (linesShown_ > 1) {
        std::fprintf(stderr, "\033[%zuA", linesShown_ - 1); // back to the first line
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::fprintf(stderr, "%s\r\033[K%s", i == 0 ? "" : "\n", Fit(lines[i], columns).c_str());
    }
    linesShown_ = lines.size();
    std::fflush(stderr);
}

void Progress::Finish() {
    if (enabled_ && linesShown_ > 0) {
        std::fprintf(stderr, "\n");
        linesShown_ = 0;
    }
}

} // namespace corvane
