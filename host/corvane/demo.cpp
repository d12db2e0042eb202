// The demo is a route with a known signal: it writes two tones to a WAV file, runs `route` on it
// with four recordings in four other formats and three modes, then reads each recording back block
// by block and fits the tones. Memory, files, signals, the report and the JSON are therefore
// route's: recordings go to disk as they arrive, and Ctrl-C, SIGTERM or SIGHUP finish them and end
// with 130. The demo adds what only a known signal can show (the tones' levels and how clean each
// 100 ms block is) and checks that the driver left nothing behind.
#include "demo.h"

#include "command_registry.h"
#include "demo_analysis.h"
#include "demo_report.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "route.h"

#include "audiostack/render_sources.h"
#include "builds/build_identity.h"
#include "media/audio_file.h"
#include "media/format_request.h"
#include "media/output_files.h"
#include "report/trace_report.h"

#include <cvsim/system.h>
#include <cvsim/trace.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvane {

namespace {

namespace fs = std::filesystem;
using cvhost::ClientFormat;
using cvhost::SampleKind;

// Left 500 Hz and right 1250 Hz, each at amplitude 0.5, which ToDbfs turns into about -6.0 dBFS
// for the header line; the analysis expects each tone on its own channel, or both at half
// amplitude in a mono recording.
constexpr cvhost::StereoTones DemoTones = {{500.0, 0.5}, {1250.0, 0.5}};
// The render file's format: 48 kHz, two channels, 16-bit integer samples.
const ClientFormat RenderFormat = {48000, 2, SampleKind::Pcm16};

// The four recordings' format suffixes, as route's --record takes them after the file name.
const char* const CaptureFormatSuffixes[] = {
    ":48000:2:f32,mode=default",
    ":24000:2:s24,mode=raw",
    ":16000:1:s16,mode=communications",
    ":24000:1:s32,mode=default",
};

// Recording before the render stream starts.
constexpr uint32_t LeadInMs = 50;

// Every demo error goes to standard error with the same prefix, leaving standard output free for
// the JSON when it is sent there.
void Error(const std::string& text) {
    std::fprintf(stderr, "corvane demo: %s\n", text.c_str());
}

// Where the demo's files live: the folder given with --out (kept), or a private temporary one
// (removed with everything in it when the demo ends, however it ends short of SIGKILL).
class WorkFolder {
public:
    // A given folder is created with any missing parents, and one that already exists is accepted;
    // otherwise mkdtemp fills in the XXXXXX of the pattern in place, which is why it gets the
    // string's writable buffer.
    bool Open(const std::string& given, std::string* error) {
        if (!given.empty()) {
            std::error_code ec;
            fs::create_directories(given, ec);
            if (ec || !fs::is_directory(given)) {
                *error = given + ": cannot make a folder there" + (ec ? ": " + ec.message() : "");
                return false;
            }
            path_ = given;
            return true;
        }
        std::string pattern = (fs::temp_directory_path() / "corvane-demo-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot make a temporary folder in " + fs::temp_directory_path().string();
            return false;
        }
        path_ = pattern;
        temporary_ = true;
        return true;
    }
    // Only a temporary folder is removed; the error_code overload keeps a failed removal from
    // throwing out of a destructor.
    ~WorkFolder() {
        if (temporary_) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }
    // RunDemo skips its overwrite checks in a fresh temporary folder and reports a null path for
    // recordings that vanish with it.
    bool Temporary() const { return temporary_; }

private:
    std::string path_;
    bool temporary_ = false;
};

// The tones as a WAV file, written in blocks; false with *error, and nothing left, when it fails
// or a signal arrives.
bool WriteTones(const std::string& path, double seconds, std::string* error) {
    // Rounded to whole frames: 2.0 s gives 96000 frames at 48 kHz.
    const size_t frames = static_cast<size_t>(std::llround(seconds * RenderFormat.SampleRate));
    cvhost::RenderSource source = cvhost::ToneSource(DemoTones, RenderFormat, frames);
    cvmedia::AudioFileWriter writer;
    if (!writer.Open(path, RenderFormat, error)) {
        return false;
    }
    // 4800 frames is 100 ms at 48 kHz, so the tones are written in 100 ms pieces and a signal is
    // noticed within one of them.
    std::vector<uint8_t> block(4800 * RenderFormat.BlockAlign());
    for (;;) {
        if (Interrupted()) {
            *error = "interrupted";
            return false;
        }
        // The source fills up to the buffer's size and returns 0 once all frames are out; the last
        // piece may be short, so the frame count comes from the bytes actually returned.
        const size_t bytes = source(block.data(), block.size());
        if (bytes == 0) {
            break;
        }
        if (!writer.Write(block.data(), bytes / RenderFormat.BlockAlign())) {
            *error = path + ": write failed";
            return false;
        }
    }
    // Only a successful Commit makes the write a success; its error text is passed through.
    return writer.Commit(error);
}

// Errors counts error-level events, Undecodable counts records that DecodeTraceRecord did not
// accept, and Damage holds the reader's damage text, which stays empty for an intact trace.
struct TraceCount {
    uint64_t Events = 0;
    uint64_t Errors = 0;
    uint64_t Undecodable = 0;
    std::string Damage;
};

// Reads the run's trace record by record, as `corvane trace` does; with `print`, lists each event.
TraceCount CountTrace(const std::string& path, bool print) {
    TraceCount count;
    cvsim::trace::TraceFileReader reader;
    // When the trace cannot be opened, all counts stay zero and only what Open wrote into Damage
    // is returned.
    if (!reader.Open(path, &count.Damage)) {
        return count;
    }
    // Times are printed relative to the first event, using the tick frequency from the file's
    // header.
    cvreport::TraceTime time{reader.Header().Frequency, 0};
    cvsim::trace::TraceEvent event;
    while (reader.Next(&event)) {
        // The post-increment compares before counting, so only the first event sets the origin.
        if (count.Events++ == 0) {
            time.Origin = event.TimeStamp;
        }
        const cvreport::TraceRecord record = cvreport::DecodeTraceRecord(event);
        count.Undecodable += record.Ok() ? 0 : 1;
        count.Errors += record.Level == TRACE_LEVEL_ERROR ? 1 : 0;
        if (print) {
            std::printf("  %s\n", cvreport::TraceRecordText(record, time).c_str());
        }
    }
    // Read after the loop, so it reports whatever ended the reading early.
    count.Damage = reader.Damage();
    return count;
}

nlohmann::json FormatJson(const ClientFormat& format) {
    return {
        {"rate", format.SampleRate}, {"channels", format.Channels}, {"type", cvmedia::TypeName(format.Kind)}};
}

// `kept` is false for a temporary folder, whose files are gone by the time the JSON is read, so
// the path is written as null.
nlohmann::json RecordingJson(const std::string& path, const CaptureVerdict& verdict, bool kept) {
    nlohmann::json channels = nlohmann::json::array();
    const std::vector<double> frequencies = {DemoTones.Left.FrequencyHz, DemoTones.Right.FrequencyHz};
    for (size_t c = 0; c < verdict.Channels.size(); ++c) {
        const ChannelVerdict& channel = verdict.Channels[c];
        nlohmann::json tones = nlohmann::json::array();
        for (size_t k = 0; k < frequencies.size(); ++k) {
            tones.push_back({{"frequency_hz", frequencies[k]},
                             {"amplitude", channel.Measured[k]},
                             {"expected_amplitude", channel.Expected[k]}});
        }
        // A single channel is named mono; with more, channel 0 is left and every other one right.
        channels.push_back({{"channel", verdict.Channels.size() == 1 ? "mono"
                                        : c == 0                     ? "left"
                                                                     : "right"},
                            {"peak_dbfs", ToDbfs(channel.Levels.Peak)},
                            {"rms_dbfs", ToDbfs(channel.Levels.Rms)},
                            {"tones", tones},
                            {"median_snr_db", channel.MedianSnrDb},
                            {"worst_snr_db", channel.WorstSnrDb}});
    }
    // "heard" applies the same rule RunDemo uses for allHeard: at least one block analysed and at
    // least one of them clean.
    return {{"path", kept ? nlohmann::json(path) : nlohmann::json(nullptr)},
            {"frames", verdict.Frames},
            {"heard", verdict.Blocks > 0 && verdict.CleanBlocks > 0},
            {"first_sound_frame", verdict.FirstSoundingFrame},
            {"last_sound_frame", verdict.LastSoundingFrame},
            {"blocks", verdict.Blocks},
            {"clean_blocks", verdict.CleanBlocks},
            {"problem", verdict.Problem},
            {"channels", channels}};
}

// A zero sample rate is taken as an unreadable file; it also guards the division that gives the
// duration in seconds.
void PrintRecording(int index, const std::string& mode, const CaptureVerdict& verdict) {
    Line("recording %d %s (%s mode): %llu frames (%.3f s)", index,
         verdict.Format.SampleRate != 0 ? cvhost::Describe(verdict.Format).c_str() : "unreadable",
         mode.c_str(), static_cast<unsigned long long>(verdict.Frames),
         verdict.Format.SampleRate != 0 ? static_cast<double>(verdict.Frames) / verdict.Format.SampleRate
                                        : 0.0);
    for (size_t channel = 0; channel < verdict.Channels.size(); ++channel) {
        const ChannelVerdict& result = verdict.Channels[channel];
        const char* name = verdict.Channels.size() == 1 ? "mono " : channel == 0 ? "left " : "right";
        Line("  %s peak %5.1f dBFS rms %5.1f dBFS | %4.0f Hz %6.4f (want %6.4f) | %4.0f Hz %6.4f (want %6.4f)"
             " | S/R %5.1f dB (worst %5.1f)",
             name, ToDbfs(result.Levels.Peak), ToDbfs(result.Levels.Rms), DemoTones.Left.FrequencyHz,
             result.Measured[0], result.Expected[0], DemoTones.Right.FrequencyHz, result.Measured[1],
             result.Expected[1], result.MedianSnrDb, result.WorstSnrDb);
    }
    // Three outcomes: no block analysed prints the Problem; all blocks clean prints the count;
    // otherwise the first glitch is shown, headed "tones arrived" if any block was clean and
    // "FAILED" if none was.
    if (verdict.Blocks == 0) {
        Line("  FAILED: %s", verdict.Problem.c_str());
    } else if (verdict.CleanBlocks == verdict.Blocks) {
        Line("  tones arrived: %zu of %zu blocks of 100 ms clean", verdict.CleanBlocks, verdict.Blocks);
    } else {
        Line("  %s: %zu of %zu blocks of 100 ms clean; first glitch: %s",
             verdict.CleanBlocks > 0 ? "tones arrived" : "FAILED", verdict.CleanBlocks, verdict.Blocks,
             verdict.Problem.c_str());
    }
}

// The text after "mode=": ":24000:2:s24,mode=raw" gives "raw".
std::string ModeOf(const char* formatSuffix) {
    const std::string text = formatSuffix;
    return text.substr(text.find("mode=") + 5);
}

} // namespace

int RunDemo(const DemoOptions& options) {
    // From the start: a signal while the tones are written ends the demo too.
    CatchInterrupt();
    // Quiet verbosity silences the demo's own printing, and RunRoute is made quiet with it.
    const bool quiet = CurrentVerbosity() == Verbosity::Quiet;
    const bool jsonToStandardOutput = options.JsonFile == cvmedia::StandardStream;
    // The JSON on standard output owns it.
    const bool show = !quiet && !jsonToStandardOutput;
    // Checked before any work, so a refused run writes no tones and starts no streams.
    if (!options.JsonFile.empty() && !jsonToStandardOutput && !options.Overwrite &&
        fs::exists(options.JsonFile)) {
        Error(options.JsonFile + " exists; give -y/--overwrite to replace it");
        return ExitFileError;
    }
    // The folder lives until RunDemo returns, so a temporary one and everything in it is removed
    // on every return path below.
    WorkFolder folder;
    std::string error;
    if (!folder.Open(options.OutDir, &error)) {
        Error(error);
        return ExitFileError;
    }
    // Fixed names, tones.wav and capture1.wav to capture4.wav, so one --out folder holds one demo
    // at a time.
    const std::string input = folder.File("tones.wav");
    std::vector<std::string> recordings;
    for (size_t i = 0; i < std::size(CaptureFormatSuffixes); ++i) {
        recordings.push_back(folder.File("capture" + std::to_string(i + 1) + ".wav"));
    }
    // The demo's own file is checked here; route checks the recordings and the JSON it writes.
    if (!folder.Temporary() && !options.Overwrite && fs::exists(input)) {
        Error(input + " exists; give -y/--overwrite to replace it");
        return ExitFileError;
    }
    // Interrupted() tells a signal apart from a file error, which decides between the interrupted
    // exit code and a file error.
    if (!WriteTones(input, options.Seconds, &error)) {
        if (Interrupted()) {
            if (show) {
                std::printf("INTERRUPTED: a signal stopped the demo before its streams ran\n");
            }
            return ExitInterrupted;
        }
        Error(error);
        return ExitFileError;
    }
    if (show) {
        std::printf("CorvaneLine demo: cable %s, %s, %.2f s of %.0f Hz left / %.0f Hz right at %.1f dBFS "
                    "into four recordings\n",
                    options.Cable.c_str(), options.RealTime ? "real time" : "virtual time", options.Seconds,
                    DemoTones.Left.FrequencyHz, DemoTones.Right.FrequencyHz,
                    ToDbfs(DemoTones.Left.Amplitude));
    }

    RouteOptions route;
    route.Cable = options.Cable;
    route.DriverModule = options.DriverModule;
    route.Play = input;
    for (size_t i = 0; i < recordings.size(); ++i) {
        // Each record is the file name plus its suffix, for example
        // ".../capture2.wav:24000:2:s24,mode=raw".
        route.Records.push_back(recordings[i] + CaptureFormatSuffixes[i]);
    }
    route.RealTime = options.RealTime;
    route.Overwrite = options.Overwrite;
    route.CapturesFirstMs = LeadInMs;
    route.MaxLostFrames = options.MaxLostFrames;
    // When the JSON owns standard output, route's report must not be printed into it.
    route.Quiet = quiet || jsonToStandardOutput;
    // The trace is always written: the demo counts the driver's error events in it.
    route.TraceFile = options.TraceFile.empty() ? folder.File("demo.trace") : options.TraceFile;
    // route.json always goes into the work folder, because the demo reads its counters and format
    // back afterwards.
    route.JsonFile = folder.File("route.json");
    if (!folder.Temporary() && !options.Overwrite && fs::exists(route.JsonFile)) {
        Error(route.JsonFile + " exists; give -y/--overwrite to replace it");
        return ExitFileError;
    }

    // Created before RunRoute and asked for its reports only after it returns, so the violations
    // read below span the whole route.
    cvsim::VerifierRecorder verifier;
    const int routeCode = RunRoute(route);
    // An interrupted route finished its files: what they hold is shown, as route shows its report.
    const bool interrupted = routeCode == ExitInterrupted;
    // Lost audio and an interruption still lead to analysis, since the recordings were finished;
    // any other code ends the demo there.
    if (routeCode != ExitClean && routeCode != ExitAudioLost && !interrupted) {
        return routeCode; // route said why on standard error
    }
    std::ifstream routeFile(route.JsonFile);
    // With exceptions off, a missing, empty or malformed file gives a discarded value instead of
    // throwing, and is reported as no report.
    const nlohmann::json routeReport = nlohmann::json::parse(routeFile, nullptr, false);
    if (routeReport.is_discarded() || !routeReport.contains("recordings")) {
        Error("route wrote no report to " + route.JsonFile);
        return ExitFileError;
    }

    if (show) {
        Section("What the recordings hold");
    }
    std::vector<CaptureVerdict> verdicts;
    bool allHeard = true;
    bool unexplained = false;
    for (size_t i = 0; i < recordings.size(); ++i) {
        // Each recording is read back in full here, after route has finished writing all four.
        verdicts.push_back(AnalyseRecording(recordings[i], DemoTones));
        const CaptureVerdict& verdict = verdicts.back();
        if (show) {
            PrintRecording(static_cast<int>(i + 1), ModeOf(CaptureFormatSuffixes[i]), verdict);
        }
        allHeard = allHeard && verdict.Blocks > 0 && verdict.CleanBlocks > 0;
        // A spoilt block must have lost frames behind it, or the cable changed audio it delivered.
        const nlohmann::json& counted = routeReport["recordings"][i];
        // Missing counters count as zero lost frames and no glitches, so an unclean block with
        // neither is flagged as unexplained.
        if (verdict.CleanBlocks != verdict.Blocks && counted.value("lost_frames", uint64_t{0}) == 0 &&
            counted.value("glitches", nlohmann::json::array()).empty()) {
            unexplained = true;
        }
    }

    if (show) {
        Section("Driver");
    }
    // Each event is printed only when the report is shown at verbose level; the counts are taken
    // either way.
    const TraceCount trace = CountTrace(route.TraceFile, show && CurrentVerbosity() == Verbosity::Verbose);
    const std::vector<cvsim::VerifierReport> reports = verifier.Reports();
    bool providerGone = true;
    // True only if no build identity's trace control GUID is still registered as a provider once
    // the route has ended.
    for (const CV_BUILD_IDENTITY& identity : CvBuildIdentities) {
        providerGone = providerGone && !cvsim::trace::IsProviderRegistered(identity.TraceControlGuid);
    }
    nlohmann::json violations = nlohmann::json::array();
    for (const cvsim::VerifierReport& report : reports) {
        // Each violation becomes one string, "rule: call: details", used both for printing and for
        // the JSON.
        violations.push_back(report.Rule + ": " + report.Call + ": " + report.Details);
    }
    if (show) {
        Line("trace: %llu events, %llu error-level, %llu not matching their description%s%s",
             static_cast<unsigned long long>(trace.Events), static_cast<unsigned long long>(trace.Errors),
             static_cast<unsigned long long>(trace.Undecodable),
             trace.Damage.empty() ? "" : "; damaged: ", trace.Damage.c_str());
        Line("unload: trace provider %s", providerGone ? "removed" : "STILL REGISTERED");
        Line("verifier: %zu violation%s (pool left at unload is one)", reports.size(),
             reports.size() == 1 ? "" : "s");
        for (const nlohmann::json& violation : violations) {
            Line("  %s", violation.get<std::string>().c_str());
        }
    }
    // Empty when route's report has no build field.
    const std::string build = routeReport.value("build", "");

    // Any verifier report, error-level event, undecodable record or trace damage counts against a
    // clean shutdown.
    const bool shutDownCleanly = providerGone && reports.empty() && trace.Errors == 0 &&
                                 trace.Undecodable == 0 && trace.Damage.empty();
    // Only chooses between the two PASS wordings; pass itself does not depend on it.
    const bool everyBlockClean = std::all_of(verdicts.begin(), verdicts.end(), [](const CaptureVerdict& v) {
        return v.Blocks > 0 && v.CleanBlocks == v.Blocks;
    });
    // An interrupted or audio-lost route can never pass, whatever the recordings hold.
    const bool pass = routeCode == ExitClean && allHeard && !unexplained && shutDownCleanly;
    // The first matching case wins, so an interrupted run reads INTERRUPTED even when every
    // recording heard the tones, and a recording that missed the tones is named before a driver
    // problem.
    const std::string verdictLine =
        interrupted              ? "INTERRUPTED: a signal stopped the streams before the demo ended"
        : !allHeard              ? "FAIL: a recording did not hear the tones"
        : !shutDownCleanly       ? "FAIL: the driver did not shut down cleanly"
        : unexplained            ? "FAIL: a recording glitched and no counter accounts for it"
        : routeCode != ExitClean ? "FAIL: audio was lost (see above; --max-lost-frames N allows N frames)"
        : everyBlockClean        ? "PASS: every capture is complete and clean"
                                 : "PASS within --max-lost-frames: the glitches above are counted";
    if (show) {
        Section("Result");
        Line("%s", verdictLine.c_str());
    }

    // No JSON is written unless a file or "-" was given.
    if (!options.JsonFile.empty()) {
        nlohmann::json captures = nlohmann::json::array();
        for (size_t i = 0; i < verdicts.size(); ++i) {
            nlohmann::json capture = RecordingJson(recordings[i], verdicts[i], !folder.Temporary());
            capture["mode"] = ModeOf(CaptureFormatSuffixes[i]);
            // The format is taken from route's report entry for the same recording.
            capture["format"] = routeReport["recordings"][i]["format"];
            captures.push_back(capture);
        }
        const nlohmann::json document = {
            {"schema", "corvane-demo/1"},
            {"build", build},
            {"time", options.RealTime ? "real" : "virtual"},
            {"interrupted", interrupted},
            {"seconds", options.Seconds},
            {"input",
             {{"format", FormatJson(RenderFormat)},
              {"tones",
               {{{"channel", "left"},
                 {"frequency_hz", DemoTones.Left.FrequencyHz},
                 {"amplitude", DemoTones.Left.Amplitude}},
                {{"channel", "right"},
                 {"frequency_hz", DemoTones.Right.FrequencyHz},
                 {"amplitude", DemoTones.Right.Amplitude}}}}}},
            {"recordings", captures},
            {"driver",
             {{"trace_events", trace.Events},
              {"trace_errors", trace.Errors},
              {"trace_mismatched", trace.Undecodable},
              {"trace_provider_removed", providerGone},
              {"verifier_violations", violations}}},
            {"route", routeReport},
            {"max_lost_frames", options.MaxLostFrames},
            {"pass", pass},
            {"verdict", verdictLine},
        };
        // The stream is closed before its state is checked, so a failure while flushing also makes
        // the write fail.
        const auto write = [&document](const std::string& path, std::string* why) {
            std::ofstream out(path, std::ios::trunc);
            out << document.dump(2) << '\n';
            out.close();
            if (!out) {
                *why = path + ": write failed";
            }
            return static_cast<bool>(out);
        };
        // On standard output, any characters printed count as written; otherwise the lambda's text
        // or WriteAtomically's own error lands in `error`.
        const bool written = jsonToStandardOutput ? (std::printf("%s\n", document.dump(2).c_str()) > 0)
                                                  : cvmedia::WriteAtomically(options.JsonFile, &error, write);
        if (!written) {
            Error(error);
            return ExitFileError;
        }
    }
    // An interrupted run ends with the interrupted code even after its JSON has been written.
    if (interrupted) {
        return ExitInterrupted;
    }
    // A failed verdict ends with the audio-lost code, whichever FAIL line was printed.
    return pass ? ExitClean : ExitAudioLost;
}

} // namespace corvane
