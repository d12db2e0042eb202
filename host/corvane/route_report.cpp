/*
 * Turns a filled RouteReport into counter lines, warnings, notes and a verdict, and writes it out
 * as text or JSON. JudgeRoute does all the judging: it lists client and driver counters through
 * AddCounter and works out each stream's lost frames. It takes these from the driver's slot
 * summaries, or from late-tick events while a stream has none, then builds each recording's
 * glitches and sets Pass and Verdict. PrintRouteReport and WriteRouteJson only read the fields
 * JudgeRoute fills, so it runs first; it appends to the report's lists, so a second call repeats
 * counters, warnings and notes.
 */
#include "route_report.h"

#include "media/audio_file.h"
#include "report/counter_glossary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace corvane {

namespace {

void AddCounter(std::vector<CounterLine>* lines, const std::string& source, const std::string& name,
                uint64_t value) {
    // Zero counters are left out, so a line being present already says the counter moved.
    if (value == 0) {
        return;
    }
    // A name the glossary lacks gets an empty meaning and Loss false, so it cannot by itself make
    // a stream unclean.
    const cvreport::CounterMeaning* meaning = cvreport::FindCounter(name);
    lines->push_back({source, name, value, meaning ? meaning->Meaning : "", meaning ? meaning->Loss : false});
}

// Each client counter is listed in this fixed order when non-zero; its glossary entry decides
// whether it is marked as loss.
void AddClientCounters(std::vector<CounterLine>* lines, const cvhost::ClientCounters& c) {
    AddCounter(lines, "client", "RenderFramesWritten", c.RenderFramesWritten);
    AddCounter(lines, "client", "RenderPacketsSet", c.RenderPacketsSet);
    AddCounter(lines, "client", "RenderPacketsLate", c.RenderPacketsLate);
    AddCounter(lines, "client", "RenderPacketsRefused", c.RenderPacketsRefused);
    AddCounter(lines, "client", "CapturePacketsRead", c.CapturePacketsRead);
    AddCounter(lines, "client", "CapturePacketsMissed", c.CapturePacketsMissed);
    AddCounter(lines, "client", "NotifiedPacketsUnread", c.NotifiedPacketsUnread);
    AddCounter(lines, "client", "LoopFramesLost", c.LoopFramesLost);
    AddCounter(lines, "client", "CaptureTornReads", c.CaptureTornReads);
    AddCounter(lines, "client", "CaptureTornFrames", c.CaptureTornFrames);
}

// What every run shows, fault or none: a capture's converter starts over when the stream runs
// and again when the render stream starts, and the first packet a capture completes counts as an
// overrun, since nothing could have been fetched yet. At these values a counter says nothing.
uint64_t NormalValue(const std::string& name, const SlotSummaryView& summary) {
    // The render stream (slot 0) gets no allowance: any non-zero value of its counters is listed.
    if (summary.Slot == 0) {
        return 0;
    }
    if (name == "ConverterResets") {
        // Two runs, for example, allow three resets; only a fourth gets the counter listed.
        return summary.RunCount + 1;
    }
    if (name == "CaptureOverruns") {
        return summary.RunCount;
    }
    return 0;
}

void AddSlotCounters(std::vector<CounterLine>* lines, const SlotSummaryView* summary) {
    if (summary == nullptr) {
        return;
    }
    // SampleRate, Channels and SampleType describe the format rather than count events, so they
    // are never listed; every other counter is listed only above what NormalValue allows.
    for (const auto& [name, value] : summary->Counters) {
        if (name != "SampleRate" && name != "Channels" && name != "SampleType" &&
            value > NormalValue(name, *summary)) {
            AddCounter(lines, "driver", name, value);
        }
    }
}

bool AnyLoss(const std::vector<CounterLine>& lines) {
    for (const CounterLine& line : lines) {
        if (line.Loss) {
            return true;
        }
    }
    return false;
}

std::string FormatName(const cvhost::ClientFormat& format) {
    return cvmedia::FormatText(format) + " (" + cvhost::Describe(format) + ")";
}

void PrintCounters(std::FILE* out, const std::vector<CounterLine>& lines) {
    for (const CounterLine& line : lines) {
        // A "!" in the first column marks a counter the glossary counts as loss; driver counters
        // are tagged at the end of the line.
        std::fprintf(out, "      %s %-26s %12llu  %s%s\n", line.Loss ? "!" : " ", line.Name.c_str(),
                     static_cast<unsigned long long>(line.Value), line.Meaning.c_str(),
                     line.Source == "driver" ? " [driver]" : "");
    }
}

// Each line becomes one object, so the JSON holds the same non-zero counters the text shows.
nlohmann::json CountersJson(const std::vector<CounterLine>& lines) {
    nlohmann::json list = nlohmann::json::array();
    for (const CounterLine& line : lines) {
        list.push_back({{"source", line.Source},
                        {"name", line.Name},
                        {"value", line.Value},
                        {"meaning", line.Meaning},
                        {"loss", line.Loss}});
    }
    return list;
}

// Printed for each recording whether or not anything was trimmed; the trim part follows only when
// --align removed frames.
void PrintDelay(std::FILE* out, const RecordingReport& recording) {
    const cvanalysis::CableDelay& delay = recording.Delay;
    std::fprintf(out, "      delay through the cable: %s = %.3f ms (%u CableFrames at 48 kHz)",
                 delay.FramesText().c_str(), delay.Ms(), delay.CableFrames);
    if (recording.TrimmedFrames > 0) {
        // Frames() is a double, so what the trim leaves is compared exactly with 0; any other
        // value is printed as RemainderFrames over CaptureFactor.
        const double remains = delay.Frames() - static_cast<double>(recording.TrimmedFrames);
        std::fprintf(out, "; --align trimmed %llu frames, %s",
                     static_cast<unsigned long long>(recording.TrimmedFrames),
                     remains == 0 ? "none remains"
                                  : (std::to_string(delay.RemainderFrames()) + "/" +
                                     std::to_string(delay.CaptureFactor()) + " frame remains")
                                        .c_str());
    }
    std::fprintf(out, "\n");
}

// Printed only when non-zero, and always with a "!", since any lost frame keeps a stream from
// being complete.
void PrintLost(std::FILE* out, uint64_t lostFrames) {
    if (lostFrames > 0) {
        std::fprintf(out, "      ! %-26s %12llu  %s\n", "LostFrames",
                     static_cast<unsigned long long>(lostFrames), "frames lost, as the verdict counts them");
    }
}

void PrintGlitches(std::FILE* out, const std::vector<Glitch>& glitches) {
    if (glitches.empty()) {
        return;
    }
    std::fprintf(out, "      glitches (time in the recording):\n");
    for (const Glitch& glitch : glitches) {
        // A glitch with no frames and no length carries only text, so it is printed as its cause
        // without a time range.
        if (glitch.Frames == 0 && glitch.EndMs == glitch.StartMs) {
            std::fprintf(out, "      %s %s\n", glitch.Loss ? "!" : " ", glitch.Cause.c_str());
            continue;
        }
        // The second frame shown is FirstFrame + Frames, one past the glitch's last frame.
        std::fprintf(out, "      %s %9.1f to %9.1f ms (frames %llu to %llu): %s\n", glitch.Loss ? "!" : " ",
                     glitch.StartMs, glitch.EndMs, static_cast<unsigned long long>(glitch.FirstFrame),
                     static_cast<unsigned long long>(glitch.FirstFrame + glitch.Frames),
                     glitch.Cause.c_str());
    }
}

nlohmann::json GlitchesJson(const std::vector<Glitch>& glitches) {
    nlohmann::json list = nlohmann::json::array();
    for (const Glitch& glitch : glitches) {
        list.push_back({{"start_ms", glitch.StartMs},
                        {"end_ms", glitch.EndMs},
                        {"first_frame", glitch.FirstFrame},
                        {"frames", glitch.Frames},
                        {"cause", glitch.Cause},
                        {"loss", glitch.Loss}});
    }
    return list;
}

nlohmann::json FormatJson(const cvhost::ClientFormat& format) {
    // The sample type goes out as its name rather than as the enum's value.
    return {
        {"rate", format.SampleRate}, {"channels", format.Channels}, {"type", cvmedia::TypeName(format.Kind)}};
}

} // namespace

namespace {

void WarnOfDamage(RouteReport* report) {
    // These add warnings only; nothing in WarnOfDamage changes Pass or the counter lines.
    auto warn = [report](const std::string& where, uint64_t clipped, uint64_t nans) {
        if (clipped > 0) {
            report->Warnings.push_back(where + ": " + std::to_string(clipped) +
                                       " samples clipped to full scale (ClippedSamples)");
        }
        if (nans > 0) {
            report->Warnings.push_back(where + ": " + std::to_string(nans) +
                                       " float samples were not numbers and became silence (NanSamples)");
        }
    };
    const InputReport& input = report->Input;
    if (input.FramesMissing > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f",
                      static_cast<double>(input.FramesMissing) / std::max<uint32_t>(input.FileRate, 1));
        report->Warnings.push_back(input.Path + " ends " + std::to_string(input.FramesMissing) + " frames (" +
                                   seconds + " s) before its header says: it declares " +
                                   std::to_string(input.HeaderFrames) + " frames and holds " +
                                   std::to_string(input.HeaderFrames - input.FramesMissing) +
                                   "; the recordings hold what it has");
    }
    // LatestSlot gives null while the driver has no summary for a slot, and then that stream gets
    // no warning.
    if (const SlotSummaryView* played = report->Driver.LatestSlot(0)) {
        warn("the render stream " + report->Input.Path, played->ClippedSamples, played->NanSamples);
    }
    for (size_t i = 0; i < report->Recordings.size(); ++i) {
        // Recording i is driver slot i + 1, slot 0 being the render stream.
        if (const SlotSummaryView* heard = report->Driver.LatestSlot(static_cast<uint32_t>(i + 1))) {
            warn("recording " + report->Recordings[i].Path, heard->ClippedSamples, heard->NanSamples);
        }
    }
}

} // namespace

namespace {

// Frames of a stream at `sampleRate` that the engine skipped after it was told to run, from the
// late-tick events: what the driver's slot summary will say once the stream stops, for a stream
// that did not join within a skipped span.
uint64_t SkippedFramesSoFar(const cvreport::TraceDigest& driver, uint64_t runQpc, uint32_t sampleRate) {
    uint64_t frames = 0;
    for (const cvreport::EngineTickLateView& late : driver.LateTicks) {
        // Events with a negative timestamp, or from before the stream's run call, are not counted.
        if (late.TimeStamp >= 0 && static_cast<uint64_t>(late.TimeStamp) >= runQpc) {
            // The integer division drops fractions of a frame per ms: at 44100 Hz each skipped ms
            // counts 44 frames, so 10 ms give 440 rather than 441.
            frames += late.SkippedMs * (sampleRate / 1000);
        }
    }
    return frames;
}

// The driver's figures for one stream: its summary once it stopped, otherwise what is known so far.
cvreport::SlotSummaryView DriverFigures(const cvreport::TraceDigest& driver, uint32_t slot, uint64_t runQpc,
                                        uint32_t sampleRate) {
    // Once the driver has summarised the slot, its figures are used as they are.
    if (const cvreport::SlotSummaryView* summary = driver.LatestSlot(slot)) {
        return *summary;
    }
    // Only Slot and SkippedFrames are set; the other figures keep their defaults.
    cvreport::SlotSummaryView soFar;
    soFar.Slot = slot;
    soFar.SkippedFrames = SkippedFramesSoFar(driver, runQpc, sampleRate);
    return soFar;
}

} // namespace

// Recordings whose captures joined the engine in different ms start different lengths of time
// before the render stream; in real time the clock moves on between the run calls.
void NoteStartOffsets(RouteReport* report) {
    std::vector<double> startedMs;
    for (const RecordingReport& recording : report->Recordings) {
        // A recording without a sample rate is skipped, which also keeps the division from
        // dividing by zero; 480 frames at 48000 Hz give 10 ms.
        if (recording.Format.SampleRate > 0) {
            startedMs.push_back(static_cast<double>(recording.StartOffset) * 1000 /
                                recording.Format.SampleRate);
        }
    }
    // With fewer than two recordings, or all started the same time before, there is nothing to
    // note.
    if (startedMs.size() < 2 ||
        std::all_of(startedMs.begin(), startedMs.end(), [&](double ms) { return ms == startedMs.front(); })) {
        return;
    }
    std::string list;
    for (const double ms : startedMs) {
        char text[32];
        // %g prints whole ms without decimals, so the list reads like "10, 11".
        std::snprintf(text, sizeof text, "%s%g", list.empty() ? "" : ", ", ms);
        list += text;
    }
    report->Notes.push_back("the recordings started " + list +
                            " ms before the render stream: the engine takes a stream in at the first whole "
                            "ms after its run call, and the captures were run one after another");
}

bool JudgeRoute(RouteReport* report, uint64_t maxLostFrames) {
    // Warnings and notes come first; they read only the raw figures and do not touch the verdict.
    WarnOfDamage(report);
    NoteStartOffsets(report);
    report->MaxLostFrames = maxLostFrames;
    AddClientCounters(&report->InputCounters, report->Input.Client);
    AddSlotCounters(&report->InputCounters, report->Driver.LatestSlot(0));
    // Each late-tick event is one late callback.
    report->EngineLateCallbacks = report->Driver.LateTicks.size();
    // The sum of SkippedMs over the events, replaced below by the device summary's total when the
    // driver has written one; the latest summary is used.
    report->EngineSkippedMs = 0;
    for (const cvreport::EngineTickLateView& late : report->Driver.LateTicks) {
        report->EngineSkippedMs += late.SkippedMs;
    }
    if (!report->Driver.DeviceSummaries.empty()) {
        const DeviceSummaryView& device = report->Driver.DeviceSummaries.back();
        report->EngineSkippedMs = device.SkippedMs;
        // SkippedMs and CatchUpMs are listed whenever non-zero; the other device values are not
        // listed.
        for (const auto& [name, value] : device.Values) {
            // One ms due per callback is the timer on time.
            if (name == "SkippedMs" || name == "CatchUpMs" || (name == "MostMsDue" && value > 1)) {
                AddCounter(&report->DeviceCounters, "driver", name, value);
            }
        }
    }
    // Frames still to come are not lost while the streams run, nor after a signal stopped them.
    const bool countWhatNeverCame = !report->Interrupted && !report->StreamsRunning;
    // Every frame of the input must have been handed over and played; in real time the render side
    // can still lose frames to late packets or a late timer, which --max-lost-frames may allow.
    const cvreport::SlotSummaryView played =
        DriverFigures(report->Driver, 0, report->Input.RunQpc, report->Input.Format.SampleRate);
    // Render loss is what the driver needed and had none for, plus what the engine skipped.
    const uint64_t renderLost = played.RenderFramesMissing + played.SkippedFrames;
    report->Input.LostFrames = renderLost;
    // The render side is complete only if the input read did not fail, the route drained, and the
    // client wrote exactly the input's frame count.
    const bool renderComplete = !report->InputReadFailed && report->Drained &&
                                report->Input.Client.RenderFramesWritten == report->Input.Frames;
    bool allWithinLimit = renderComplete && renderLost <= maxLostFrames;
    // allClean also fails on any loss-marked input or device counter, even when renderLost is
    // within the limit.
    bool allClean = renderComplete && !AnyLoss(report->InputCounters) && !AnyLoss(report->DeviceCounters);
    for (size_t i = 0; i < report->Recordings.size(); ++i) {
        RecordingReport& recording = report->Recordings[i];
        AddClientCounters(&recording.Counters, recording.Client);
        AddCounter(&recording.Counters, "client", "RecordingFramesSilenced", recording.FramesSilenced);
        const uint64_t leftBehind = recording.FramesLeftBehind;
        // While not counting, 0 is passed, which AddCounter drops, so the line is absent rather
        // than shown as zero.
        AddCounter(&recording.Counters, "client", "RecordingFramesLeftBehind",
                   countWhatNeverCame ? leftBehind : 0);
        const auto slot = static_cast<uint32_t>(i + 1);
        AddSlotCounters(&recording.Counters, report->Driver.LatestSlot(slot));
        // The glitches come from the driver's trace and the client's gaps, placed in this
        // recording's time by its Clock.
        recording.Glitches =
            RecordingGlitches(report->Driver, recording.Clock, recording.Gaps, recording.GapCount);
        const cvreport::SlotSummaryView heard =
            DriverFigures(report->Driver, slot, recording.RunQpc, recording.Format.SampleRate);
        // What the client never got, and what the driver dropped before it reached the packets.
        recording.LostFrames = recording.FramesSilenced + (countWhatNeverCame ? leftBehind : 0) +
                               heard.SkippedFrames + heard.FifoOverflowFrames +
                               (countWhatNeverCame ? heard.FifoFramesDiscarded : 0);
        // Lost frames anywhere (audio the driver still held when the streams stopped among them)
        // make a recording incomplete, even when the file has its full length.
        recording.Complete = leftBehind == 0 && recording.LostFrames == 0;
        // Clean needs Complete, no loss-marked counter and a file written without error.
        recording.Clean = recording.Complete && !AnyLoss(recording.Counters) && recording.FileError.empty();
        allClean = allClean && recording.Clean;
        // A recording with a file error fails the limit whatever its losses.
        allWithinLimit =
            allWithinLimit && recording.FileError.empty() && recording.LostFrames <= maxLostFrames;
    }
    // An interruption outranks every other outcome, even a clean run.
    if (report->Interrupted) {
        report->Pass = false;
        report->Verdict =
            "INTERRUPTED: the files hold what was captured before the signal (Ctrl-C, SIGTERM or SIGHUP)";
    } else if (allClean) {
        report->Pass = true;
        report->Verdict = "PASS: every recording is complete and clean";
    } else if (allWithinLimit && maxLostFrames > 0) {
        report->Pass = true;
        report->Verdict = "PASS within --max-lost-frames: losses are counted above";
    } else {
        report->Pass = false;
        report->Verdict = "FAIL: audio was lost or damaged (counters marked ! above)";
    }
    return report->Pass;
}

void PrintRouteReport(const RouteReport& report, std::FILE* out) {
    std::fprintf(out, "%s, %s%s\n", report.Build.c_str(), report.RealTime ? "real time" : "virtual time",
                 report.Interrupted ? " (interrupted)" : "");
    std::fprintf(out, "  play %s: %s, %llu frames in, %llu handed to the driver\n", report.Input.Path.c_str(),
                 FormatName(report.Input.Format).c_str(),
                 static_cast<unsigned long long>(report.Input.Frames),
                 static_cast<unsigned long long>(report.Input.Client.RenderFramesWritten));
    if (!report.Input.LengthKnown) {
        std::fprintf(out,
                     "    a stream of no known length (a pipe or standard input): played until it ended\n");
    }
    if (!report.Input.Conversion.empty()) {
        std::fprintf(out, "    %s\n", report.Input.Conversion.c_str());
    }
    if (report.Input.ConverterClippedSamples > 0) {
        std::fprintf(out, "    the conversion clipped %llu samples to full scale\n",
                     static_cast<unsigned long long>(report.Input.ConverterClippedSamples));
    }
    // Lost frames print before the counters, so LostFrames leads each stream's list.
    PrintLost(out, report.Input.LostFrames);
    PrintCounters(out, report.InputCounters);
    // The engine block appears only when the timer was late or a device value was listed.
    if (report.EngineLateCallbacks > 0 || !report.DeviceCounters.empty()) {
        std::fprintf(out, "  engine timer: late %llu times, %llu ms skipped\n",
                     static_cast<unsigned long long>(report.EngineLateCallbacks),
                     static_cast<unsigned long long>(report.EngineSkippedMs));
        PrintCounters(out, report.DeviceCounters);
    }

    for (const RecordingReport& recording : report.Recordings) {
        // The status is the file error when there is one, otherwise the first that holds of clean,
        // complete and incomplete.
        std::fprintf(out,
                     "  record %s: %s, %s mode, %llu frames out (input length %llu) (started %llu frames "
                     "before the render "
                     "stream): %s\n",
                     recording.Path.c_str(), FormatName(recording.Format).c_str(), recording.Mode.c_str(),
                     static_cast<unsigned long long>(recording.FramesWritten),
                     static_cast<unsigned long long>(recording.MinimumFrames),
                     static_cast<unsigned long long>(recording.StartOffset),
                     !recording.FileError.empty() ? recording.FileError.c_str()
                     : recording.Clean            ? "complete and clean"
                     : recording.Complete         ? "complete, not clean"
                                                  : "incomplete");
        // A format that was given needs no line saying where it came from.
        if (!recording.FormatSource.empty() && recording.FormatSource != "given") {
            std::fprintf(out, "    format: %s\n", recording.FormatSource.c_str());
        }
        PrintDelay(out, recording);
        PrintLost(out, recording.LostFrames);
        PrintCounters(out, recording.Counters);
        PrintGlitches(out, recording.Glitches);
    }
    // Notes, then warnings, then the verdict as the last line.
    for (const std::string& note : report.Notes) {
        std::fprintf(out, "note: %s\n", note.c_str());
    }
    for (const std::string& warning : report.Warnings) {
        std::fprintf(out, "warning: %s\n", warning.c_str());
    }
    std::fprintf(out, "%s\n", report.Verdict.c_str());
}

bool WriteRouteJson(const RouteReport& report, const std::string& path, std::string* error) {
    nlohmann::json recordings = nlohmann::json::array();
    for (const RecordingReport& recording : report.Recordings) {
        // remaining_frames is the delay minus what --align trimmed, and may be a fraction of a
        // frame.
        recordings.push_back({{"path", recording.Path},
                              {"mode", recording.Mode},
                              {"format", FormatJson(recording.Format)},
                              {"format_source", recording.FormatSource},
                              {"start_offset_frames", recording.StartOffset},
                              {"minimum_frames", recording.MinimumFrames},
                              {"frames_written", recording.FramesWritten},
                              {"lost_frames", recording.LostFrames},
                              {"complete", recording.Complete},
                              {"clean", recording.Clean},
                              {"file_error", recording.FileError},
                              {"counters", CountersJson(recording.Counters)},
                              {"glitches", GlitchesJson(recording.Glitches)},
                              {"delay",
                               {{"cable_frames", recording.Delay.CableFrames},
                                {"frames", recording.Delay.Frames()},
                                {"frames_text", recording.Delay.FramesText()},
                                {"ms", recording.Delay.Ms()},
                                {"trimmed_frames", recording.TrimmedFrames},
                                {"remaining_frames",
                                 recording.Delay.Frames() - static_cast<double>(recording.TrimmedFrames)}}}});
    }
    const nlohmann::json document = {
        {"schema", "corvane-route/1"},
        {"build", report.Build},
        {"time", report.RealTime ? "real" : "virtual"},
        {"interrupted", report.Interrupted},
        {"input",
         {{"path", report.Input.Path},
          {"format", FormatJson(report.Input.Format)},
          {"conversion", report.Input.Conversion},
          {"conversion_clipped_samples", report.Input.ConverterClippedSamples},
          {"frames", report.Input.Frames},
          {"frames_played", report.Input.Client.RenderFramesWritten},
          {"lost_frames", report.Input.LostFrames},
          {"length_known", report.Input.LengthKnown},
          {"header_frames", report.Input.HeaderFrames},
          {"frames_missing", report.Input.FramesMissing},
          {"counters", CountersJson(report.InputCounters)}}},
        {"engine",
         {{"late_callbacks", report.EngineLateCallbacks},
          {"skipped_ms", report.EngineSkippedMs},
          {"counters", CountersJson(report.DeviceCounters)}}},
        {"recordings", recordings},
        {"max_lost_frames", report.MaxLostFrames},
        {"pass", report.Pass},
        {"warnings", report.Warnings},
        {"notes", report.Notes},
        {"verdict", report.Verdict},
    };
    // Indented by two spaces and ended with a newline.
    const std::string text = document.dump(2) + "\n";
    // The report goes to standard output and true is returned at once.
    if (path == "-") {
        std::fputs(text.c_str(), stdout);
        return true;
    }
    std::ofstream out(path);
    out << text;
    out.close();
    // The stream's state is tested after close, so a file that could not be opened, written or
    // closed ends here.
    if (!out) {
        *error = path + ": could not write the JSON report";
        return false;
    }
    return true;
}

} // namespace corvane
