/*
 * Draws a block of live progress lines on a terminal and redraws them in place. The constructor
 * decides once whether anything is shown, and Due limits redraws to one every 250 ms. Show builds
 * a head line plus one line per stream, moves the cursor back to the block's first line and
 * overwrites each line. linesShown_, shared by Show and Finish, records how many lines the last
 * draw left on screen, so Show knows how far to climb and Finish knows whether to end the block
 * with a newline.
 */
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
    // The width is queried on standard error because the lines are drawn there. A reported width
    // of 0 is treated as unknown.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    if (const char* columns = std::getenv("COLUMNS")) {
        // A COLUMNS value that is not numeric, or is zero or negative, falls through to 80.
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
    // For example, 80 columns gives 79 characters of room; 0 or 1 column still leaves 1.
    const size_t room = columns > 1 ? columns - 1 : 1;
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

std::string Printed(const char* format, auto... values) {
    char text[512];
    // snprintf cuts anything past 511 characters, and Fit trims the result further to the
    // terminal's width.
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

} // namespace

// Lines are shown when forcedTo is given, or when quiet is off, standard error is a terminal and
// totalSeconds is 0 (length unknown) or over 1.0. For example, a 0.5 s input shows nothing, and a
// negative length never shows.
Progress::Progress(bool realTime, double totalSeconds, bool quiet, std::FILE* forcedTo)
    : enabled_(forcedTo != nullptr || (!quiet && totalSeconds >= 0 &&
                                       (totalSeconds == 0 || totalSeconds > 1.0) && ::isatty(STDERR_FILENO))),
      realTime_(realTime), totalSeconds_(totalSeconds), out_(forcedTo != nullptr ? forcedTo : stderr) {}

bool Progress::Due() {
    if (!enabled_) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // last_ starts at the clock's zero time point, so the first call is normally due.
    if (now - last_ < std::chrono::milliseconds(250)) {
        return false;
    }
    last_ = now;
    return true;
}

void Progress::Show(double playedSeconds, const LiveEngine& engine, const std::vector<LiveStream>& streams) {
    if (!enabled_) {
        return;
    }
    const size_t columns = TerminalColumns();
    std::vector<std::string> lines;
    const char* verb = realTime_ ? "playing" : "routing";
    // A total of 0 selects the "length unknown" wording.
    std::string head = totalSeconds_ > 0 ? Printed("%s %.1f of %.1f s", verb, playedSeconds, totalSeconds_)
                                         : Printed("%s %.1f s (length unknown)", verb, playedSeconds);
    head += Printed(", engine timer late %llu times, %llu ms skipped",
                    static_cast<unsigned long long>(engine.LateCallbacks),
                    static_cast<unsigned long long>(engine.SkippedMs));
    lines.push_back(head);
    for (const LiveStream& stream : streams) {
        const std::string level =
            stream.Capture && realTime_ ? Printed(" %6.1f dBFS", stream.PeakDbfs) : std::string();
        lines.push_back(Printed("  %-20.20s%s %10llu frames %8llu lost", stream.Name.c_str(), level.c_str(),
                                static_cast<unsigned long long>(stream.Frames),
                                static_cast<unsigned long long>(stream.LostFrames)));
    }
    // After the last Show the cursor sits on that block's final line. With 5 lines drawn, ESC[4A
    // climbs back to the first line.
    if (linesShown_ > 1) {
        std::fprintf(out_, "\033[%zuA", linesShown_ - 1); // back to the first line
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every line except the first starts with a newline. A carriage return and ESC[K then
        // clear the old text before the new line is written.
        std::fprintf(out_, "%s\r\033[K%s", i == 0 ? "" : "\n", Fit(lines[i], columns).c_str());
    }
    linesShown_ = lines.size();
    std::fflush(out_);
}

void Progress::Finish() {
    // Resetting the count means a later Show starts a fresh block below this one instead of
    // climbing over the lines left in place.
    if (enabled_ && linesShown_ > 0) {
        std::fprintf(out_, "\n");
        linesShown_ = 0;
    }
}

} // namespace corvane
