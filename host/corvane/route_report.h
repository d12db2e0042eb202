// The route's end report: per stream its format, frames in and out, the verdict and every non-zero
// counter with its meaning; as text on standard output or as JSON (schema in docs/route-json.md).
#pragma once

#include "report/driver_statistics.h"
#include "cable_delay.h"
#include "route_glitches.h"

#include "audiostack/audio_client.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using cvreport::DeviceSummaryView;
using cvreport::DigestTrace;
using cvreport::SlotSummaryView;
using cvreport::TraceDigest;

struct CounterLine {
    std::string Source; // "client" or "driver"
    std::string Name;
    uint64_t Value = 0;
    std::string Meaning;
    bool Loss = false;
};

struct InputReport {
    std::string Path;
    cvhost::ClientFormat Format; // what the render stream carried
    uint64_t Frames = 0;         // at the render stream's rate
    cvhost::ClientCounters Client;
    std::string Conversion; // what the shared-mode engine did to reach Format; empty when nothing
    uint64_t ConverterClippedSamples = 0;
    uint64_t RunQpc = 0; // the counter when the stream was told to run
    // The input file itself, at its own rate: a stream (a pipe, standard input) tells no length and
    // plays until it ends; a file may hold fewer frames than its header declares.
    bool LengthKnown = true;
    uint32_t FileRate = 0;
    uint64_t HeaderFrames = 0;
    uint64_t FramesMissing = 0;
    // Filled in by JudgeRoute: frames the driver needed and had none for, or skipped.
    uint64_t LostFrames = 0;
};

struct RecordingReport {
    std::string Path;
    std::string Mode;
    cvhost::ClientFormat Format;
    std::string FormatSource;   // "given", "the input's format", ...
    uint64_t StartOffset = 0;   // capture frames recorded before the render stream started
    uint64_t MinimumFrames = 0; // the input's length at the capture's rate
    uint64_t FramesWritten = 0; // the minimum, then the converters' tail up to the last sound
    uint64_t FramesSilenced = 0;
    uint64_t FramesLeftBehind = 0; // of the minimum, never delivered before the streams stopped
    cvhost::ClientCounters Client;
    std::string FileError;
    cvanalysis::CableDelay Delay;          // from the input through the cable into this recording
    uint64_t TrimmedFrames = 0;            // of the delay, left out of the file (--align)
    RecordingClock Clock;                  // where its first frame sits on the engine's timeline
    std::vector<cvmedia::FrameRange> Gaps; // frames the client never got (the first few)
    uint64_t GapCount = 0;
    uint64_t RunQpc = 0; // the counter when the stream was told to run
    // Filled in by JudgeRoute.
    std::vector<Glitch> Glitches;
    std::vector<CounterLine> Counters;
    uint64_t LostFrames = 0;
    bool Complete = false;
    bool Clean = false;
};

struct RouteReport {
    std::string Build;
    bool RealTime = false;
    bool Interrupted = false;
    bool Drained = false; // the end of stream played out and every recording got the tail
    // A report of a run still going (for the live lines): frames still to come are not lost, and
    // the driver has not yet summarised its streams, so their skipped frames are counted from the
    // engine's late-tick events instead.
    bool StreamsRunning = false;
    // Facts a reader of the figures should know that are no fault (how the recordings started).
    std::vector<std::string> Notes;
    InputReport Input;
    bool InputReadFailed = false;
    std::vector<CounterLine> InputCounters;
    std::vector<CounterLine> DeviceCounters;
    std::vector<RecordingReport> Recordings;
    TraceDigest Driver;
    uint64_t MaxLostFrames = 0;
    // Filled in by JudgeRoute: the engine timer's callbacks a whole ms or more late, and the ms it
    // skipped (the driver's device summary, or while it has none the late-tick events).
    uint64_t EngineLateCallbacks = 0;
    uint64_t EngineSkippedMs = 0;
    // Damage that loses no audio and so does not decide the verdict, but that a listener hears:
    // samples clipped to full scale, float samples that were not numbers. Filled by JudgeRoute.
    std::vector<std::string> Warnings;
    std::string Verdict; // PASS, FAIL or INTERRUPTED, with the reason
    bool Pass = false;
};

// Gathers the counters, decides each recording's verdict and the route's. True when the route
// passes: every recording complete and clean, or its losses within maxLostFrames.
bool JudgeRoute(RouteReport* report, uint64_t maxLostFrames);
void PrintRouteReport(const RouteReport& report, std::FILE* out = stdout);
// `path` "-" writes to standard output.
bool WriteRouteJson(const RouteReport& report, const std::string& path, std::string* error);

} // namespace corvane
