// A route in the order it happens; each step is one member function of RouteRun, and Run() reads
// as the list of them:
//   1. Plan       parse the recordings and --as (usage errors, before anything is touched)
//   2. CheckFiles refuse outputs that are the input or each other, or exist without -y
//   3. OpenInput  open the file (or standard input) and start the recordings' temporary files later
//   4. StartCable load the cable's driver into the simulated system and find its endpoints
//   5. OpenRender the render stream in the input's format, or in the mix format behind the
//                 shared-mode engine's converter
//   6. OpenRecordings  one capture stream and one temporary file per recording
//   7. Stream     run the captures, then the render stream, until everything drained (or a signal)
//   8. Close      stop and close the streams, unload the driver
//   9. FinishFiles  rename complete recordings into place, or remove them when the input failed
//  10. Report     the verdict, the text report, the JSON and the trace
#include "route.h"

#include "demo_report.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "progress.h"
#include "report/driver_statistics.h"
#include "route_plan.h"
#include "route_report.h"

#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "audiostack/shared_mode_converter.h"
#include "cable_delay.h"
#include "report/trace_report.h"
#include "media/audio_file.h"
#include "media/output_files.h"
#include "media/recording.h"

#include <cvsim/trace.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

using cvhost::ClientFormat;

constexpr size_t MaxRecordings = 4;
constexpr ULONG TraceFlags = 0x3;
// How long the recordings wait for the render stream's first ms before they start without it.
constexpr uint64_t RenderStartWaitMs = 1000;

void Error(const std::string& text) {
    std::fprintf(stderr, "corvane route: %s\n", text.c_str());
}

NTSTATUS OpenClient(const cvhost::Endpoint& endpoint, const ClientFormat& format, const GUID& mode,
                    const RouteOptions& options, std::unique_ptr<cvhost::AudioClient>* client) {
    cvhost::ClientOptions clientOptions;
    clientOptions.Format = format;
    clientOptions.Mode = mode;
    clientOptions.PacketCount = options.Packets;
    clientOptions.PeriodMs = options.PeriodMs;
    NTSTATUS status = cvhost::AudioClient::Open(endpoint, clientOptions, client);
    if (NT_SUCCESS(status)) {
        status = (*client)->AllocatePackets();
    }
    if (NT_SUCCESS(status)) {
        status = (*client)->Prepare();
    }
    return status;
}

// The capture's frames that correspond to `renderFrames` render frames.
uint64_t CaptureFramesFor(uint64_t renderFrames, uint32_t renderRate, uint32_t captureRate) {
    return (renderFrames * captureRate + renderRate - 1) / renderRate;
}

std::string InputName(const std::string& path) {
    return path == cvmedia::StandardStream ? "standard input" : path;
}

std::string OutputName(const std::string& path) {
    return path == cvmedia::StandardStream ? "standard output" : path;
}

struct CaptureRun {
    RecordPlan Plan;
    ClientFormat Format;
    std::string FormatSource; // why this format, for the report
    std::unique_ptr<cvhost::AudioClient> Client;
    cvmedia::AudioFileWriter Writer;
    std::unique_ptr<cvmedia::Recording> Recording;
    std::mutex RecordingLock; // the client's thread writes, the main thread sets the window
    // In real time each client's own thread hands spans to the recording while the main thread
    // sets the window and reads the figures, so the sink takes RecordingLock. In virtual time the
    // engine services every client on the main thread between its steps: nothing else touches the
    // recording meanwhile, and the sink goes without the lock (taken per packet, it cost about a
    // fifth of the host's time in a fast route).
    bool SinkLocks = true;
    uint64_t StartOffset = 0;
    uint64_t StartQpc = 0; // the counter value at the start of the render stream's first engine ms
    LONGLONG RunQpc = 0;   // the counter when the stream was told to run
    cvanalysis::CableDelay Delay;
    uint64_t TrimmedFrames = 0; // of the delay, left out of the file (--align)
    bool MeasurePeak = false;
    double Peak = 0; // since the progress line last read it (under RecordingLock)
    // The client's counters when the recording started: what it missed before then is not the
    // recording's (its frames lie before the file's first one).
    cvhost::ClientCounters CountersBefore;
};

cvhost::ClientCounters CountedSince(const cvhost::ClientCounters& now, const cvhost::ClientCounters& then) {
    cvhost::ClientCounters since;
    since.Notifications = now.Notifications - then.Notifications;
    since.NotificationsIgnored = now.NotificationsIgnored - then.NotificationsIgnored;
    since.NotifiedPacketsUnread = now.NotifiedPacketsUnread - then.NotifiedPacketsUnread;
    since.RenderPacketsSet = now.RenderPacketsSet - then.RenderPacketsSet;
    since.RenderPacketsLate = now.RenderPacketsLate - then.RenderPacketsLate;
    since.RenderPacketsRefused = now.RenderPacketsRefused - then.RenderPacketsRefused;
    since.RenderFramesWritten = now.RenderFramesWritten - then.RenderFramesWritten;
    since.CapturePacketsRead = now.CapturePacketsRead - then.CapturePacketsRead;
    since.CaptureNotReady = now.CaptureNotReady - then.CaptureNotReady;
    since.CapturePacketsMissed = now.CapturePacketsMissed - then.CapturePacketsMissed;
    since.LoopFramesLost = now.LoopFramesLost - then.LoopFramesLost;
    since.CaptureTornReads = now.CaptureTornReads - then.CaptureTornReads;
    since.CaptureTornFrames = now.CaptureTornFrames - then.CaptureTornFrames;
    since.Services = now.Services - then.Services;
    return since;
}

// The loudest sample of a span, for the live line.
double PeakOf(const uint8_t* data, size_t frames, const ClientFormat& format) {
    double peak = 0;
    const uint32_t width = format.BytesPerSample();
    for (size_t i = 0; i < frames * format.Channels; ++i) {
        peak = std::max(peak, std::fabs(cvhost::DecodeSampleValue(data + i * width, format.Kind)));
    }
    return peak;
}

class RouteRun {
public:
    RouteRun(const RouteOptions& options, RouteTiming* timing) : options_(options), timing_(timing) {}

    int Run() {
        // Signals are caught before any temporary file exists, so none is left by one.
        CatchInterrupt();
        for (int (RouteRun::*step)() :
             {&RouteRun::Plan, &RouteRun::CheckFiles, &RouteRun::OpenInput, &RouteRun::StartCable,
              &RouteRun::OpenRender, &RouteRun::OpenRecordings, &RouteRun::Stream}) {
            if (const int code = (this->*step)(); code != ExitClean) {
                return code;
            }
        }
        Close();
        const bool filesFinished = FinishFiles();
        return Report(filesFinished);
    }

private:
    int Plan();
    int CheckFiles();
    int OpenInput();
    int StartCable();
    int OpenRender();
    int OpenRecordings();
    int Stream();
    void StartRecordings();
    void Close();
    bool FinishFiles();
    int Report(bool filesFinished);

    size_t ReadInput(uint8_t* out, size_t bytes) {
        return converter_ ? converter_->Read(out, bytes) : reader_.Read(out, bytes);
    }
    void ShowProgress(Progress& progress, const RouteReport& report);
    RouteReport Gather(bool streamsStopped);

    const RouteOptions& options_;
    RouteTiming* timing_;
    std::vector<RecordPlan> plans_;
    std::optional<ClientFormat> playAs_;

    cvmedia::AudioFileReader reader_;
    std::unique_ptr<cvhost::SharedModeConverter> converter_;
    ClientFormat streamFormat_; // what the render stream carries
    uint64_t streamFrames_ = 0; // its length, when the input's length is known
    std::string conversion_;    // what the shared-mode engine did, empty when nothing

    cvsim::System system_;
    std::unique_ptr<cvsim::trace::Session> session_;
    std::unique_ptr<cvhost::CableDriver> driver_;
    const CV_BUILD_IDENTITY* identity_ = nullptr;
    std::optional<cvhost::Endpoint> renderEndpoint_;
    std::optional<cvhost::Endpoint> captureEndpoint_;
    std::unique_ptr<cvhost::AudioClient> render_;
    std::vector<std::unique_ptr<CaptureRun>> captures_;
    cvhost::AudioEngine engine_;
    bool drained_ = false;
    std::string startNote_; // why the recordings may not start at the render stream's first frame
    std::optional<Progress> progress_;
    LONGLONG renderRunQpc_ = 0; // the counter when the render stream was told to run
};

int RouteRun::Plan() {
    for (const std::string& text : options_.Records) {
        RecordPlan plan;
        std::string error;
        if (!ParseRecord(text, &plan, &error)) {
            Error(error);
            return ExitUsage;
        }
        plans_.push_back(plan);
    }
    if (!options_.PlayAs.empty()) {
        std::string error;
        playAs_ = cvmedia::ParseFormat(options_.PlayAs, &error);
        if (!playAs_) {
            Error("--as " + error);
            return ExitUsage;
        }
    }
    const bool fromStandardInput = options_.Play == cvmedia::StandardStream;
    const bool rawInput =
        fromStandardInput || cvmedia::ContainerFromPath(options_.Play) == cvmedia::Container::Raw;
    if (rawInput != playAs_.has_value()) {
        Error(rawInput ? "a raw input (a .raw file or - for standard input) needs --as RATE:CH:TYPE"
                       : "--as is for raw input only: other files bring their own format");
        return ExitUsage;
    }
    return ExitClean;
}

int RouteRun::CheckFiles() {
    std::vector<cvmedia::NamedFile> outputs;
    for (size_t i = 0; i < plans_.size(); ++i) {
        outputs.push_back({"recording " + std::to_string(i + 1), plans_[i].Path});
    }
    if (!options_.JsonFile.empty()) {
        outputs.push_back({"--json", options_.JsonFile});
    }
    if (!options_.TraceFile.empty()) {
        outputs.push_back({"--trace", options_.TraceFile});
    }
    std::string error;
    switch (cvmedia::CheckOutputs({"--play", options_.Play}, outputs, options_.Overwrite, &error)) {
        case cvmedia::OutputCheck::Collision:
            Error(error);
            return ExitUsage;
        case cvmedia::OutputCheck::Exists:
            Error(error);
            return ExitFileError;
        case cvmedia::OutputCheck::Ok:
            break;
    }
    for (const cvmedia::NamedFile& output : outputs) {
        for (const std::string& leftover : cvmedia::LeftoverTemporaries(output.Path)) {
            Error("note: " + leftover);
        }
    }
    return ExitClean;
}

int RouteRun::OpenInput() {
    std::string error;
    if (!reader_.Open(options_.Play, playAs_, &error)) {
        Error(error);
        return ExitFileError;
    }
    const ClientFormat& format = reader_.Format();
    if (format.SampleRate < cvmedia::MinimumRate || format.SampleRate > cvmedia::MaximumRate ||
        format.Channels == 0 || format.Channels > cvmedia::MaximumChannels) {
        Error(InputName(options_.Play) + ": " + std::to_string(format.SampleRate) + " Hz, " +
              std::to_string(format.Channels) + " channels is beyond what the audio engine plays");
        return ExitFileError;
    }
    if (options_.Exclusive && !reader_.Native()) {
        // No driver is asked: the stream could not even be offered in these samples.
        Error(InputName(options_.Play) + ": samples are " + reader_.SampleTypeName() +
              "; --exclusive plays the file's own samples and the cable carries s16, s24, s32 or f32\n"
              "  nearest supported: " +
              NearestFormats(format) + " (or leave out --exclusive to have them converted)");
        return ExitFileError;
    }
    return ExitClean;
}

int RouteRun::StartCable() {
    if (options_.RealTime) {
        cvsim::Clock::UseRealTime();
    }
    session_ = std::make_unique<cvsim::trace::Session>(cvreport::CatalogueClassifier());
    for (const CV_BUILD_IDENTITY& build : CvBuildIdentities) {
        session_->Enable(build.TraceControlGuid, TraceFlags, TRACE_LEVEL_INFORMATION);
    }
    NTSTATUS status = cvhost::CableDriver::LoadFile(
        system_,
        options_.DriverModule.empty() ? cvhost::CableModulePath(options_.Cable) : options_.DriverModule, {},
        &driver_);
    if (NT_SUCCESS(status)) {
        status = driver_->Start();
    }
    if (!NT_SUCCESS(status)) {
        Error("cable " + options_.Cable + " did not start: " + Status(status));
        return ExitDriverRefused;
    }
    identity_ = cvhost::IdentityOf(*driver_);
    renderEndpoint_ = cvhost::FindEndpoint(driver_->Device(), AcxCircuitTypeRender);
    captureEndpoint_ = cvhost::FindEndpoint(driver_->Device(), AcxCircuitTypeCapture);
    if (identity_ == nullptr || !renderEndpoint_ || !captureEndpoint_) {
        Error("cable " + options_.Cable + " shows no render and capture endpoint");
        return ExitDriverRefused;
    }
    return ExitClean;
}

int RouteRun::OpenRender() {
    const ClientFormat& input = reader_.Format();
    // A shared-mode client's audio meets the engine's converter when the cable does not take it as
    // it is; an exclusive one is offered to the driver as it is and refused there.
    const bool convert = !options_.Exclusive && !(reader_.Native() && CableCarries(input));
    streamFormat_ = input;
    if (convert) {
        // The engine mixes in the device format a user would set for this input: the cable's format
        // nearest to it (its channels kept, its rate to the nearest of 16, 24, 48 kHz), so that a
        // stereo song stays stereo rather than meeting the endpoint's mono default.
        streamFormat_ = NearestCableFormat(input);
        converter_ = std::make_unique<cvhost::SharedModeConverter>(
            input, streamFormat_, [this](uint8_t* out, size_t bytes) { return reader_.Read(out, bytes); });
        conversion_ = "the audio engine converts " + cvmedia::FormatText(input) +
                      (reader_.Native() ? "" : " (" + reader_.SampleTypeName() + " decoded to f32)") +
                      " to the mix format " + cvmedia::FormatText(streamFormat_) + ": " +
                      converter_->Description();
    }
    streamFrames_ = convert ? cvhost::SharedModeConverter::MixFrames(reader_.Frames(), input.SampleRate,
                                                                     streamFormat_.SampleRate)
                            : reader_.Frames();
    const NTSTATUS status =
        OpenClient(*renderEndpoint_, streamFormat_, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, options_, &render_);
    if (!NT_SUCCESS(status)) {
        Error(std::string(identity_->BuildName) + " refused the input format " +
              cvmedia::FormatText(streamFormat_) + ": " + Status(status) +
              "\n  nearest supported: " + NearestFormats(streamFormat_) +
              (options_.Exclusive ? " (or leave out --exclusive to have the audio engine convert it)" : ""));
        return ExitDriverRefused;
    }
    render_->SetKeepRendered(false);
    render_->SetSource([this](uint8_t* out, size_t bytes) { return ReadInput(out, bytes); });
    return ExitClean;
}

int RouteRun::OpenRecordings() {
    // A copy is a copy: what the user left out comes from the input (or the nearest format the
    // cable carries, when the input's own is none of its 24).
    const ClientFormat input = reader_.Format();
    const ClientFormat copy = reader_.Native() && CableCarries(input) ? input : NearestCableFormat(input);
    const std::string copySource = reader_.Native() && copy == input
                                       ? "the input's format"
                                       : "the nearest the cable carries to the input's " +
                                             cvmedia::FormatText(input) +
                                             (reader_.Native() ? "" : " " + reader_.SampleTypeName());
    for (const RecordPlan& plan : plans_) {
        auto capture = std::make_unique<CaptureRun>();
        capture->Plan = plan;
        capture->Format = plan.Requested.Over(copy);
        capture->FormatSource = plan.Requested.Complete() ? "given"
                                : plan.Requested.Empty()  ? copySource
                                                          : "given fields, the rest from " + copySource;
        const ClientFormat format = capture->Format;
        const NTSTATUS status = OpenClient(*captureEndpoint_, format, plan.Mode, options_, &capture->Client);
        if (!NT_SUCCESS(status)) {
            Error(std::string(identity_->BuildName) + " refused recording " +
                  std::to_string(captures_.size() + 1) + " (" + cvmedia::FormatText(format) + ", " +
                  plan.ModeName + " mode): " + Status(status));
            if (status == STATUS_NO_MATCH) {
                std::fprintf(stderr, "  nearest supported: %s\n", NearestFormats(format).c_str());
            } else if (captures_.size() >= MaxRecordings) {
                std::fprintf(stderr, "  the capture endpoint carries at most %zu recordings\n",
                             MaxRecordings);
            }
            return ExitDriverRefused;
        }
        std::string error;
        if (!capture->Writer.Open(plan.Path, format, &error, plan.Container)) {
            Error(error);
            return ExitFileError;
        }
        capture->Recording = std::make_unique<cvmedia::Recording>(capture->Writer, format.BlockAlign());
        CaptureRun* run = capture.get();
        capture->MeasurePeak = options_.RealTime;
        capture->SinkLocks = options_.RealTime;
        capture->Client->SetCaptureSink([run, format](uint64_t first, const uint8_t* data, size_t frames) {
            std::unique_lock lock(run->RecordingLock, std::defer_lock);
            if (run->SinkLocks) {
                lock.lock();
            }
            run->Recording->Accept(first, data, frames);
            if (run->MeasurePeak) {
                run->Peak = std::max(run->Peak, PeakOf(data, frames, format));
            }
        });
        if (!capture->SinkLocks) {
            // One thread: nothing reaches the recording between the destination and the sink, so
            // the client copies each packet straight into the file's block.
            capture->Client->SetCaptureDestination(
                [run](uint64_t first, size_t frames) { return run->Recording->Destination(first, frames); });
        }
        captures_.push_back(std::move(capture));
    }
    return ExitClean;
}

// The live lines count what the verdict counts: they are read off a report judged as the end report
// is (while the streams run, one gathered from the trace events and the clients' figures so far).
void RouteRun::ShowProgress(Progress& progress, const RouteReport& report) {
    LiveEngine engine{report.EngineLateCallbacks, report.EngineSkippedMs};
    std::vector<LiveStream> streams = {
        {report.Input.Path, report.Input.Client.RenderFramesWritten, report.Input.LostFrames, -120, false}};
    for (size_t i = 0; i < captures_.size(); ++i) {
        const RecordingReport& recording = report.Recordings[i];
        LiveStream stream{recording.Path, recording.FramesWritten, recording.LostFrames, -120, true};
        std::lock_guard lock(captures_[i]->RecordingLock);
        stream.PeakDbfs = captures_[i]->Peak > 0 ? 20 * std::log10(captures_[i]->Peak) : -120;
        captures_[i]->Peak = 0;
        streams.push_back(stream);
    }
    progress.Show(static_cast<double>(report.Input.Client.RenderFramesWritten) / streamFormat_.SampleRate,
                  engine, streams);
}

// The engine takes a stream in at the first whole ms after its run call, and moves every stream's
// position at the end of each ms together. In virtual time the render stream runs on an ms
// boundary, so its first ms is the one that begins then; in real time the clock has moved on by the
// time the call reaches the driver, and its first ms is a later one. So the recordings start where
// the render stream's first frame was actually taken in: found from its position once it has
// played, and each capture's frame of that same ms.
void RouteRun::StartRecordings() {
    const LONGLONG countsPerMs = std::max<LONGLONG>(cvsim::Clock::Frequency() / 1000, 1);
    std::optional<uint64_t> renderStartQpc;
    for (uint64_t waitedMs = 0; waitedMs < RenderStartWaitMs && !Interrupted(); ++waitedMs) {
        const std::optional<std::pair<uint64_t, uint64_t>> played = render_->Position();
        if (played && played->first > 0) {
            const uint64_t msPlayed = played->first / std::max<uint32_t>(streamFormat_.FramesPerMs(), 1);
            renderStartQpc = played->second - msPlayed * static_cast<uint64_t>(countsPerMs);
            break;
        }
        engine_.RunFor(1);
    }
    if (!renderStartQpc) {
        startNote_ = "the render stream had not played " + std::to_string(RenderStartWaitMs) +
                     " ms after it ran, so each recording starts where its capture was before the run: "
                     "it may begin with silence";
    }
    for (const auto& capture : captures_) {
        // Read before the recording's lock: the client's thread holds the client's own lock when it
        // hands a span to the recording.
        capture->CountersBefore = capture->Client->Counters();
        std::lock_guard lock(capture->RecordingLock);
        if (renderStartQpc) {
            const std::pair<uint64_t, uint64_t> position =
                capture->Client->Position().value_or(std::make_pair(0, 0));
            // Whole engine ms between this capture's position and the render stream's first ms.
            const auto since = static_cast<LONGLONG>(position.second - *renderStartQpc);
            const LONGLONG ms =
                (since >= 0 ? since + countsPerMs / 2 : since - countsPerMs / 2) / countsPerMs;
            const int64_t frames = ms * capture->Client->Format().FramesPerMs();
            capture->StartOffset = frames >= 0 ? position.first - std::min<uint64_t>(position.first, frames)
                                               : position.first + static_cast<uint64_t>(-frames);
            capture->StartQpc = *renderStartQpc;
        }
        // The cable's own delay, from the stream's rate (a shared-mode conversion before it adds
        // its own, which is not the cable's).
        capture->Delay =
            cvanalysis::ConverterDelay(streamFormat_.SampleRate, capture->Client->Format().SampleRate);
        capture->TrimmedFrames = options_.Align ? capture->Delay.WholeFrames() : 0;
        // An input of unknown length gets its minimum once it ended (FinishFiles).
        capture->Recording->Start(
            capture->StartOffset + capture->TrimmedFrames,
            CaptureFramesFor(streamFrames_, streamFormat_.SampleRate, capture->Client->Format().SampleRate));
    }
}

int RouteRun::Stream() {
    for (const auto& capture : captures_) {
        engine_.Add(capture->Client.get());
    }
    engine_.Add(render_.get());
    engine_.StartThreads();
    const auto wallStart = std::chrono::steady_clock::now();
    const LONGLONG counterStart = cvsim::Clock::Counter();
    for (const auto& capture : captures_) {
        capture->RunQpc = cvsim::Clock::Counter();
        const NTSTATUS status = capture->Client->Run();
        if (!NT_SUCCESS(status)) {
            Error("recording " + OutputName(capture->Plan.Path) + " did not run: " + Status(status));
            engine_.StopThreads();
            return ExitDriverRefused;
        }
    }
    if (options_.AtStage) {
        options_.AtStage(RouteStage::CapturesRunning);
    }
    engine_.RunFor(options_.CapturesFirstMs);
    for (const auto& capture : captures_) {
        std::lock_guard lock(capture->RecordingLock);
        // The render stream has not run yet, so its first frame lies at this position or later.
        const std::pair<uint64_t, uint64_t> position =
            capture->Client->Position().value_or(std::make_pair(0, 0));
        capture->StartOffset = position.first;
        capture->StartQpc = position.second;
        capture->Recording->HoldFrom(position.first);
    }
    if (options_.AtStage) {
        options_.AtStage(RouteStage::RenderAboutToRun);
    }
    renderRunQpc_ = cvsim::Clock::Counter();
    const NTSTATUS status = render_->Run();
    if (!NT_SUCCESS(status)) {
        Error("the render stream did not run: " + Status(status));
        engine_.StopThreads();
        return ExitDriverRefused;
    }
    if (options_.AtStage) {
        options_.AtStage(RouteStage::RenderRunning);
    }
    StartRecordings();
    const double totalSeconds = static_cast<double>(streamFrames_) / streamFormat_.SampleRate;
    progress_.emplace(options_.RealTime, reader_.LengthKnown() ? totalSeconds : 0, options_.Quiet,
                      options_.LiveLinesTo);
    std::vector<const cvhost::AudioClient*> captureClients;
    for (const auto& capture : captures_) {
        captureClients.push_back(capture->Client.get());
    }
    const auto stop = [&] {
        if (progress_->Due()) {
            RouteReport soFar = Gather(false);
            (void)JudgeRoute(&soFar, options_.MaxLostFrames);
            ShowProgress(*progress_, soFar);
        }
        return Interrupted() || reader_.Failed();
    };
    // Bounded so that a stream that never drains cannot run forever: the input's length and a second
    // (an input of unknown length runs until it ends or a signal stops it).
    const uint64_t limitMs = reader_.LengthKnown() ? static_cast<uint64_t>(totalSeconds * 1000) + 1000
                                                   : std::numeric_limits<uint64_t>::max() / 2;
    drained_ = engine_.RunUntilDrained(*render_, captureClients, limitMs, stop);
    engine_.StopThreads();
    if (timing_ != nullptr) {
        timing_->WallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        timing_->DriverSeconds = std::chrono::duration<double>(engine_.TimeInDriver()).count();
        timing_->AudioSeconds = totalSeconds;
        timing_->EngineMs = static_cast<uint64_t>((cvsim::Clock::Counter() - counterStart) * 1000 /
                                                  cvsim::Clock::Frequency());
    }
    return ExitClean;
}

void RouteRun::Close() {
    for (const auto& capture : captures_) {
        (void)capture->Client->Pause();
    }
    (void)render_->Pause();
    for (const auto& capture : captures_) {
        engine_.Remove(capture->Client.get());
        capture->Client->Close();
    }
    engine_.Remove(render_.get());
    render_->Close();
    (void)driver_->ReleaseHardware();
    driver_->Unload();
}

bool RouteRun::FinishFiles() {
    if (reader_.Failed()) {
        // Half a recording of a damaged input is no copy of it: nothing is left under its name.
        Error(InputName(options_.Play) + ": decoding stopped after " + std::to_string(reader_.FramesRead()) +
              (reader_.LengthKnown() ? " of " + std::to_string(reader_.Frames()) : "") +
              " frames: " + reader_.Failure() + "; the recordings are removed");
        for (const auto& capture : captures_) {
            capture->Writer.Abandon();
        }
        return false;
    }
    bool finished = true;
    for (const auto& capture : captures_) {
        std::lock_guard lock(capture->RecordingLock);
        if (!reader_.LengthKnown()) {
            const uint64_t played =
                converter_ ? render_->Counters().RenderFramesWritten : reader_.FramesRead();
            capture->Recording->SetMinimumFrames(
                CaptureFramesFor(played, streamFormat_.SampleRate, capture->Client->Format().SampleRate));
        }
        capture->Recording->Finish();
    }
    return finished;
}

// The report from what the run has so far; while the streams run, frames still to come are not
// counted as left behind and the driver's per-stream counters are not yet summarised.
RouteReport RouteRun::Gather(bool streamsStopped) {
    RouteReport report;
    report.Build = identity_->BuildName;
    report.RealTime = options_.RealTime;
    report.Interrupted = Interrupted();
    report.StreamsRunning = !streamsStopped;
    report.Drained = drained_;
    if (!startNote_.empty()) {
        report.Notes.push_back(startNote_);
    }
    report.Input = {InputName(options_.Play), streamFormat_,
                    reader_.LengthKnown() ? streamFrames_ : render_->Counters().RenderFramesWritten,
                    render_->Counters()};
    report.Input.Conversion = conversion_;
    report.Input.ConverterClippedSamples = converter_ ? converter_->ClippedSamples() : 0;
    report.Input.RunQpc = static_cast<uint64_t>(renderRunQpc_);
    report.Input.LengthKnown = reader_.LengthKnown();
    report.Input.FileRate = reader_.Format().SampleRate;
    report.Input.HeaderFrames = reader_.HeaderFrames();
    if (streamsStopped) {
        // While the streams run the render client's thread is reading the input.
        report.Input.FramesMissing = reader_.FramesMissing();
        report.InputReadFailed = reader_.Failed();
    }
    for (const auto& capture : captures_) {
        RecordingReport recording;
        recording.Path = OutputName(capture->Plan.Path);
        recording.Mode = capture->Plan.ModeName;
        recording.Format = capture->Client->Format();
        recording.FormatSource = capture->FormatSource;
        recording.StartOffset = capture->StartOffset;
        recording.Client = CountedSince(capture->Client->Counters(), capture->CountersBefore);
        recording.Clock = {capture->StartQpc, recording.Format.SampleRate, capture->TrimmedFrames};
        recording.Delay = capture->Delay;
        recording.TrimmedFrames = capture->TrimmedFrames;
        recording.RunQpc = static_cast<uint64_t>(capture->RunQpc);
        std::lock_guard lock(capture->RecordingLock);
        recording.MinimumFrames = capture->Recording->MinimumFrames();
        recording.FramesWritten = capture->Recording->FramesWritten();
        recording.FramesSilenced = capture->Recording->FramesSilenced();
        recording.FramesLeftBehind = capture->Recording->FramesLeftBehind();
        recording.Gaps = capture->Recording->Gaps();
        recording.GapCount = capture->Recording->GapCount();
        report.Recordings.push_back(recording);
    }
    report.Driver = DigestTrace(session_->Events());
    report.QpcFrequency = static_cast<uint64_t>(cvsim::Clock::Frequency());
    return report;
}

int RouteRun::Report(bool filesFinished) {
    RouteReport report = Gather(true);
    bool filesWritten = filesFinished;
    std::string error;
    for (size_t i = 0; i < captures_.size(); ++i) {
        CaptureRun& capture = *captures_[i];
        RecordingReport& recording = report.Recordings[i];
        if (reader_.Failed()) {
            recording.FileError = recording.Path + ": removed, the input failed to decode";
        } else if (capture.Recording->WriteFailed() || !capture.Writer.Commit(&error)) {
            recording.FileError =
                capture.Recording->WriteFailed() ? recording.Path + ": write failed" : error;
            capture.Writer.Abandon();
            Error(recording.FileError);
            filesWritten = false;
        }
    }
    if (!options_.TraceFile.empty() &&
        !cvmedia::WriteAtomically(
            options_.TraceFile, &error,
            [this](const std::string& path, std::string* why) { return session_->WriteFile(path, why); })) {
        Error("trace " + options_.TraceFile + ": " + error);
        filesWritten = false;
    }
    const bool clean = JudgeRoute(&report, options_.MaxLostFrames);
    if (progress_) {
        // The last live lines show what the verdict below says.
        ShowProgress(*progress_, report);
        progress_->Finish();
    }
    const bool jsonToStandardOutput = options_.JsonFile == cvmedia::StandardStream;
    const bool recordingToStandardOutput =
        std::any_of(plans_.begin(), plans_.end(),
                    [](const RecordPlan& plan) { return plan.Path == cvmedia::StandardStream; });
    if (!options_.Quiet && !jsonToStandardOutput) {
        // A recording on standard output owns it; the report goes to standard error then.
        PrintRouteReport(report, recordingToStandardOutput ? stderr : stdout);
    }
    if (!options_.JsonFile.empty()) {
        const bool written =
            jsonToStandardOutput
                ? WriteRouteJson(report, options_.JsonFile, &error)
                : cvmedia::WriteAtomically(options_.JsonFile, &error,
                                           [&report](const std::string& path, std::string* why) {
                                               return WriteRouteJson(report, path, why);
                                           });
        if (!written) {
            Error(error);
            filesWritten = false;
        }
    }
    if (report.Interrupted) {
        return ExitInterrupted;
    }
    if (!filesWritten) {
        return ExitFileError;
    }
    return clean ? ExitClean : ExitAudioLost;
}

} // namespace

int RunRoute(const RouteOptions& options, RouteTiming* timing) {
    return RouteRun(options, timing).Run();
}

} // namespace corvane
