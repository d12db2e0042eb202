/*
 * Builds one recording's glitch list from two sources: late engine-timer ticks in the driver
 * trace, mapped onto the recording's frame timeline, and frame gaps that were written as silence.
 * Each becomes a Glitch with frame and millisecond bounds. The list is then sorted by first frame
 * and capped at MaxGlitchesListed. Whatever is cut, plus any gaps never listed, is folded into one
 * closing summary entry.
 */
#include "route_glitches.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

// Formats with one decimal, so 12.345 becomes "12.3"; 32 bytes hold any double printed this way.
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", ms);
    return text;
}

// With rate 0 both times stay 0 rather than dividing by zero. At 48000, first 480 and frames 960
// give 10 ms to 30 ms.
Glitch FromFrames(uint64_t first, uint64_t frames, uint32_t rate) {
    Glitch glitch;
    glitch.FirstFrame = first;
    glitch.Frames = frames;
    glitch.StartMs = rate > 0 ? static_cast<double>(first) * 1000.0 / rate : 0;
    glitch.EndMs = rate > 0 ? static_cast<double>(first + frames) * 1000.0 / rate : 0;
    return glitch;
}

} // namespace

std::vector<Glitch> RecordingGlitches(const cvreport::TraceDigest& driver, const RecordingClock& clock,
                                      const std::vector<cvmedia::FrameRange>& gaps, uint64_t gapCount) {
    std::vector<Glitch> glitches;
    // Integer division: 44100 Hz gives 44 frames per ms. Rates below 1000 give 0, which skips the
    // late-tick part entirely.
    const uint64_t framesPerMs = clock.SampleRate / 1000;
    // The engine's timeline of this run is the one its last device summary describes.
    if (!driver.DeviceSummaries.empty() && framesPerMs > 0) {
        const cvreport::DeviceSummaryView& device = driver.DeviceSummaries.back();
        const uint64_t frequency = device.QpcFrequency;
        // Unsigned subtraction: a recording starting before the tick origin is skipped rather than
        // wrapping around.
        if (frequency > 0 && clock.StartQpc >= device.TickOriginQpc) {
            // Engine ms whose end the recording's first frame marks.
            const uint64_t startMs = (clock.StartQpc - device.TickOriginQpc) * 1000 / frequency;
            for (const cvreport::EngineTickLateView& late : driver.LateTicks) {
                // Every ms the late callback was due for is hurt: the skipped ones are lost, the
                // ones caught up came at once, later than their packets wanted them.
                const uint64_t spanMs = late.MsDue;
                // Ticks from another generation, or whose due span ends at or before the
                // recording's first ms, cannot touch this recording.
                if (late.Generation != device.Generation || late.FirstMs + spanMs <= startMs) {
                    continue;
                }
                // Example: startMs 100, FirstMs 98, MsDue 5 at 48 kHz gives from 0 and to
                // (103-100)*48 = 144 frames.
                const uint64_t fromFrame = (std::max(late.FirstMs, startMs) - startMs) * framesPerMs;
                const uint64_t toFrame = (late.FirstMs + spanMs - startMs) * framesPerMs;
                // Frames trimmed from the start are gone, so a glitch lying wholly inside them is
                // dropped. Otherwise it shifts left: with 100 trimmed, the example above becomes
                // first 0, 44 frames.
                if (toFrame <= clock.TrimmedFrames) {
                    continue;
                }
                const uint64_t first = fromFrame > clock.TrimmedFrames ? fromFrame - clock.TrimmedFrames : 0;
                Glitch glitch = FromFrames(first, toFrame - clock.TrimmedFrames - first, clock.SampleRate);
                const std::string lateMs = Ms(static_cast<double>(late.LateQpc) * 1000.0 / frequency);
                // Only skipped ms are a loss; ms caught up at once arrive late but are still
                // recorded.
                glitch.Loss = late.SkippedMs > 0;
                glitch.Cause =
                    "engine timer " + lateMs + " ms late: " +
                    (glitch.Loss ? std::to_string(late.SkippedMs) + " ms skipped, " : std::string()) +
                    std::to_string(late.MsDue - late.SkippedMs) + " ms caught up at once";
                glitches.push_back(glitch);
            }
        }
    }
    // Gaps are already in recording frames and always count as a loss.
    for (const cvmedia::FrameRange& gap : gaps) {
        Glitch glitch = FromFrames(gap.First, gap.Frames, clock.SampleRate);
        glitch.Cause = "never reached the client (a missed packet or a torn copy): written as silence";
        glitch.Loss = true;
        glitches.push_back(glitch);
    }
    // stable_sort keeps late-tick entries ahead of gap entries that share a first frame.
    std::stable_sort(glitches.begin(), glitches.end(),
                     [](const Glitch& a, const Glitch& b) { return a.FirstFrame < b.FirstFrame; });
    // gapCount may exceed the gaps passed in; the difference is counted as unlisted.
    const uint64_t unlistedGaps = gapCount > gaps.size() ? gapCount - gaps.size() : 0;
    if (glitches.size() > MaxGlitchesListed || unlistedGaps > 0) {
        // more adds the entries cut by the cap to the unlisted gaps. anyLoss checks only the cut
        // entries, because unlisted gaps are always losses.
        const size_t more = (glitches.size() > MaxGlitchesListed ? glitches.size() - MaxGlitchesListed : 0) +
                            static_cast<size_t>(unlistedGaps);
        const bool anyLoss = std::any_of(glitches.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(glitches.size(), MaxGlitchesListed)),
                                         glitches.end(), [](const Glitch& g) { return g.Loss; }) ||
                             unlistedGaps > 0;
        glitches.resize(std::min(glitches.size(), MaxGlitchesListed));
        Glitch rest;
        // The summary is zero-width at the end of the last listed glitch; its FirstFrame and
        // Frames keep their defaults.
        rest.StartMs = glitches.empty() ? 0 : glitches.back().EndMs;
        rest.EndMs = rest.StartMs;
        rest.Cause = std::to_string(more) + " more after " + Ms(rest.StartMs) + " ms, not listed";
        rest.Loss = anyLoss;
        glitches.push_back(rest);
    }
    return glitches;
}

} // namespace corvane
