#include "route.h"

#include "demo_report.h"
#include "report/driver_statistics.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "progress.h"
#include "route_report.h"

#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "cable_delay.h"
#include "cv_trace_decode.h"
#include "media/audio_file.h"
#include "media/recording.h"

#include <cvsim/trace.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace corvane {

namespace {

using cvhost::ClientFormat;

constexpr size_t MaxRecordings = 4;
constexpr ULONG TraceFlags = 0x3;

struct RecordPlan {
    std::string Path;
    std::optional<ClientFormat> Format;
    GUID Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    std::string ModeName = "default";
};

// OUT[:RATE:CH:TYPE][,mode=raw|default|communications]; the format is read from the right so that
// a path may itself hold a colon.
bool ParseRecord(const std::string& text, RecordPlan* plan, std::string* error) {
    std::string rest = text;
    const size_t comma = rest.rfind(",mode=");
    if (comma != std::string::npos) {
        plan->ModeName = rest.substr(comma + 6);
        rest.resize(comma);
        if (plan->ModeName == "raw") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        } else if (plan->ModeName == "default") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        } else if (plan->ModeName == "communications") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
        } else {
            *error = "--record " + text + ": mode is raw, default or communications";
            return false;
        }
    }
    size_t colon = rest.size();
    for (int i = 0; i < 3 && colon != std::string::npos && colon > 0; ++i) {
        colon = rest.rfind(':', colon - 1);
    }
    if (colon != std::string::npos && colon > 0) {
        if (std::optional<ClientFormat> format = cvmedia::ParseFormat(rest.substr(colon + 1))) {
            plan->Format = format;
            rest.resize(colon);
        }
    }
    if (rest.empty()) {
        *error = "--record " + text + ": no file name";
        return false;
    }
    if (!cvmedia::ContainerFromPath(rest)) {
        *error = "--record " + text +
                 ": name the file .wav, .flac, .aiff or .raw (format as :RATE:CH:TYPE, "
                 "TYPE s16|s24|s32|f32)";
        return false;
    }
    plan->Path = rest;
    return true;
}

// The supported formats closest to `wanted`: same rate first, then channels, then sample type.
std::string NearestFormats(const ClientFormat& wanted) {
    std::vector<ClientFormat> formats = cvhost::CableFormats();
    auto distance = [&wanted](const ClientFormat& f) {
        const double rateRatio = std::fabs(std::log(static_cast<double>(f.SampleRate) / wanted.SampleRate));
        return rateRatio * 100 + (f.Channels != wanted.Channels ? 10 : 0) + (f.Kind != wanted.Kind ? 1 : 0);
    };
    std::stable_sort(formats.begin(), formats.end(),
                     [&](const ClientFormat& a, const ClientFormat& b) { return distance(a) < distance(b); });
    std::string text;
    for (size_t i = 0; i < 4 && i < formats.size(); ++i) {
        text += (i ? ", " : "") + cvmedia::FormatText(formats[i]);
    }
    return text;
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

std::optional<ClientFormat> DefaultFormat(const cvhost::Endpoint& endpoint, const std::string& modeName) {
    const cvhost::EndpointPin* pin = endpoint.StreamingPin();
    if (pin == nullptr) {
        return std::nullopt;
    }
    for (const cvhost::EndpointFormatList& list : pin->Lists) {
        if (list.ModeName == modeName && list.Default) {
            return list.Default;
        }
    }
    return pin->Lists.empty() ? std::nullopt : pin->Lists.front().Default;
}

// The capture's frames that correspond to `renderFrames` render frames.
uint64_t CaptureFramesFor(uint64_t renderFrames, uint32_t renderRate, uint32_t captureRate) {
    return (renderFrames * captureRate + renderRate - 1) / renderRate;
}

struct CaptureRun {
    RecordPlan Plan;
    std::unique_ptr<cvhost::AudioClient> Client;
    cvmedia::AudioFileWriter Writer;
    std::unique_ptr<cvmedia::Recording> Recording;
    std::mutex RecordingLock; // the client's thread writes, the main thread sets the window
    uint64_t StartOffset = 0;
    uint64_t StartQpc = 0; // the counter value of the position that gave StartOffset
    cvanalysis::CableDelay Delay;
    uint64_t TrimmedFrames = 0; // of the delay, left out of the file (--align)
    bool MeasurePeak = false;
    double Peak = 0; // since the progress line last read it (under RecordingLock)
};

// The loudest sample of a span, for the live line.
double PeakOf(const uint8_t* data, size_t frames, const ClientFormat& format) {
    double peak = 0;
    const uint32_t width = format.BytesPerSample();
    for (size_t i = 0; i < frames * format.Channels; ++i) {
        peak = std::max(peak, std::fabs(cvhost::DecodeSampleValue(data + i * width, format.Kind)));
    }
    return peak;
}

} // namespace

int RunRoute(const RouteOptions& options, RouteTiming* timing) {
    std::vector<RecordPlan> plans;
    for (const std::string& text : options.Records) {
        RecordPlan plan;
        std::string error;
        if (!ParseRecord(text, &plan, &error)) {
            std::fprintf(stderr, "corvane route: %s\n", error.c_str());
            return ExitUsage;
        }
        plans.push_back(plan);
    }
    std::optional<ClientFormat> playAs;
    if (!options.PlayAs.empty()) {
        playAs = cvmedia::ParseFormat(options.PlayAs);
        if (!playAs) {
            std::fprintf(stderr, "corvane route: --as wants RATE:CH:TYPE with TYPE s16|s24|s32|f32\n");
            return ExitUsage;
        }
    }
    const bool rawInput = cvmedia::ContainerFromPath(options.Play) == cvmedia::Container::Raw;
    if (rawInput != playAs.has_value()) {
        std::fprintf(stderr, "corvane route: %s\n",
                     rawInput ? "a raw input needs --as RATE:CH:TYPE"
                              : "--as is for raw input only: the cable converts nothing on the way in");
        return ExitUsage;
    }

    cvmedia::AudioFileReader reader;
    std::string error;
    bool unsupported = false;
    if (!reader.Open(options.Play, playAs, &error, &unsupported)) {
        std::fprintf(stderr, "corvane route: %s\n", error.c_str());
        return unsupported ? ExitDriverRefused : ExitFileError;
    }
    const ClientFormat inputFormat = reader.Format();

    cvsim::System system;
    if (options.RealTime) {
        cvsim::Clock::UseRealTime();
    }
    cvsim::trace::Session session(cvtrace::CatalogueClassifier());
    for (const CV_BUILD_IDENTITY& build : CvBuildIdentities) {
        session.Enable(build.TraceControlGuid, TraceFlags, TRACE_LEVEL_INFORMATION);
    }
    std::unique_ptr<cvhost::CableDriver> driver;
    NTSTATUS status =
        cvhost::CableDriver::LoadFile(system, cvhost::CableModulePath(options.Cable), {}, &driver);
    if (NT_SUCCESS(status)) {
        status = driver->Start();
    }
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "corvane route: cable %s did not start: %s\n", options.Cable.c_str(),
                     Status(status).c_str());
        return ExitDriverRefused;
    }
    const CV_BUILD_IDENTITY* identity = cvhost::IdentityOf(*driver);
    const std::optional<cvhost::Endpoint> renderEndpoint =
        cvhost::FindEndpoint(driver->Device(), AcxCircuitTypeRender);
    const std::optional<cvhost::Endpoint> captureEndpoint =
        cvhost::FindEndpoint(driver->Device(), AcxCircuitTypeCapture);
    if (identity == nullptr || !renderEndpoint || !captureEndpoint) {
        std::fprintf(stderr, "corvane route: cable %s shows no render and capture endpoint\n",
                     options.Cable.c_str());
        return ExitDriverRefused;
    }

    // The render stream first: an input the cable does not carry is refused before anything runs.
    std::unique_ptr<cvhost::AudioClient> render;
    status = OpenClient(*renderEndpoint, inputFormat, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, options, &render);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "corvane route: %s refused the input format %s: %s\n  nearest supported: %s\n",
                     identity->BuildName, cvmedia::FormatText(inputFormat).c_str(), Status(status).c_str(),
                     NearestFormats(inputFormat).c_str());
        return ExitDriverRefused;
    }

    std::vector<std::unique_ptr<CaptureRun>> captures;
    for (const RecordPlan& plan : plans) {
        auto capture = std::make_unique<CaptureRun>();
        capture->Plan = plan;
        const ClientFormat format =
            plan.Format.value_or(DefaultFormat(*captureEndpoint, plan.ModeName).value_or(ClientFormat{}));
        status = OpenClient(*captureEndpoint, format, plan.Mode, options, &capture->Client);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "corvane route: %s refused recording %zu (%s, %s mode): %s\n",
                         identity->BuildName, captures.size() + 1, cvmedia::FormatText(format).c_str(),
                         plan.ModeName.c_str(), Status(status).c_str());
            if (status == STATUS_NO_MATCH) {
                std::fprintf(stderr, "  nearest supported: %s\n", NearestFormats(format).c_str());
            } else if (captures.size() >= MaxRecordings) {
                std::fprintf(stderr, "  the capture endpoint carries at most %zu recordings\n",
                             MaxRecordings);
            }
            return ExitDriverRefused;
        }
        if (!capture->Writer.Open(plan.Path, format, &error)) {
            std::fprintf(stderr, "corvane route: %s\n", error.c_str());
            return ExitFileError;
        }
        capture->Recording = std::make_unique<cvmedia::Recording>(capture->Writer, format.BlockAlign());
        CaptureRun* run = capture.get();
        capture->MeasurePeak = options.RealTime;
        capture->Client->SetCaptureSink([run, format](uint64_t first, const uint8_t* data, size_t frames) {
            std::lock_guard lock(run->RecordingLock);
            run->Recording->Accept(first, data, frames);
            if (run->MeasurePeak) {
                run->Peak = std::max(run->Peak, PeakOf(data, frames, format));
            }
        });
        captures.push_back(std::move(capture));
    }
    render->SetKeepRendered(false);
    render->SetSource([&reader](uint8_t* out, size_t bytes) { return reader.Read(out, bytes); });

    CatchInterrupt();
    cvhost::AudioEngine engine;
    for (const auto& capture : captures) {
        engine.Add(capture->Client.get());
    }
    engine.Add(render.get());
    engine.StartThreads();
    const auto wallStart = std::chrono::steady_clock::now();
    const LONGLONG counterStart = cvsim::Clock::Counter();
    for (const auto& capture : captures) {
        status = capture->Client->Run();
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "corvane route: recording %s did not run: %s\n", capture->Plan.Path.c_str(),
                         Status(status).c_str());
            engine.StopThreads();
            return ExitDriverRefused;
        }
    }
    engine.RunFor(options.CapturesFirstMs);
    for (const auto& capture : captures) {
        std::lock_guard lock(capture->RecordingLock);
        const std::pair<uint64_t, uint64_t> position =
            capture->Client->Position().value_or(std::make_pair(0, 0));
        capture->StartOffset = position.first;
        capture->StartQpc = position.second;
        capture->Delay =
            cvanalysis::ConverterDelay(inputFormat.SampleRate, capture->Client->Format().SampleRate);
        capture->TrimmedFrames = options.Align ? capture->Delay.WholeFrames() : 0;
        capture->Recording->Start(
            capture->StartOffset + capture->TrimmedFrames,
            CaptureFramesFor(reader.Frames(), inputFormat.SampleRate, capture->Client->Format().SampleRate));
    }
    status = render->Run();
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "corvane route: the render stream did not run: %s\n", Status(status).c_str());
        engine.StopThreads();
        return ExitDriverRefused;
    }
    const double totalSeconds = static_cast<double>(reader.Frames()) / inputFormat.SampleRate;
    Progress progress(options.RealTime, totalSeconds);
    std::vector<const cvhost::AudioClient*> captureClients;
    for (const auto& capture : captures) {
        captureClients.push_back(capture->Client.get());
    }
    const auto stop = [&] {
        if (progress.Due()) {
            std::vector<LiveStream> streams = {{options.Play, render->Counters(), 0, -120, false}};
            for (const auto& capture : captures) {
                LiveStream stream{capture->Plan.Path, capture->Client->Counters(), 0, -120, true};
                std::lock_guard lock(capture->RecordingLock);
                stream.Frames = capture->Recording->FramesWritten();
                stream.PeakDbfs = capture->Peak > 0 ? 20 * std::log10(capture->Peak) : -120;
                capture->Peak = 0;
                streams.push_back(stream);
            }
            progress.Show(static_cast<double>(streams.front().Counters.RenderFramesWritten) /
                              inputFormat.SampleRate,
                          streams);
        }
        return Interrupted() || reader.Failed();
    };
    // Bounded so that a stream that never drains cannot run forever: the input's length and a second.
    const uint64_t limitMs = static_cast<uint64_t>(totalSeconds * 1000) + 1000;
    const bool drained = engine.RunUntilDrained(*render, captureClients, limitMs, stop);
    engine.StopThreads();
    if (timing != nullptr) {
        timing->WallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        timing->DriverSeconds = std::chrono::duration<double>(engine.TimeInDriver()).count();
        timing->AudioSeconds = totalSeconds;
        timing->EngineMs = static_cast<uint64_t>((cvsim::Clock::Counter() - counterStart) * 1000 /
                                                 cvsim::Clock::Frequency());
    }
    progress.Finish();
    for (const auto& capture : captures) {
        (void)capture->Client->Pause();
    }
    (void)render->Pause();
    for (const auto& capture : captures) {
        engine.Remove(capture->Client.get());
        capture->Client->Close();
        std::lock_guard lock(capture->RecordingLock);
        capture->Recording->Finish();
    }
    engine.Remove(render.get());
    render->Close();
    (void)driver->ReleaseHardware();
    driver->Unload();

    RouteReport report;
    report.Build = identity->BuildName;
    report.RealTime = options.RealTime;
    report.Interrupted = Interrupted();
    report.Drained = drained;
    report.Input = {options.Play, inputFormat, reader.Frames(), render->Counters()};
    report.InputReadFailed = reader.Failed();
    bool filesWritten = !reader.Failed();
    for (const auto& capture : captures) {
        RecordingReport recording;
        recording.Path = capture->Plan.Path;
        recording.Mode = capture->Plan.ModeName;
        recording.Format = capture->Client->Format();
        recording.StartOffset = capture->StartOffset;
        recording.MinimumFrames = capture->Recording->MinimumFrames();
        recording.FramesWritten = capture->Recording->FramesWritten();
        recording.FramesSilenced = capture->Recording->FramesSilenced();
        recording.FramesLeftBehind = capture->Recording->FramesLeftBehind();
        recording.Client = capture->Client->Counters();
        recording.Clock = {capture->StartQpc, recording.Format.SampleRate, capture->TrimmedFrames};
        recording.Delay = capture->Delay;
        recording.TrimmedFrames = capture->TrimmedFrames;
        recording.Gaps = capture->Recording->Gaps();
        recording.GapCount = capture->Recording->GapCount();
        if (capture->Recording->WriteFailed() || !capture->Writer.Commit(&error)) {
            recording.FileError =
                capture->Recording->WriteFailed() ? capture->Plan.Path + ": write failed" : error;
            std::fprintf(stderr, "corvane route: %s\n", recording.FileError.c_str());
            filesWritten = false;
        }
        report.Recordings.push_back(recording);
    }
    report.Driver = DigestTrace(session.Events());
    if (!options.TraceFile.empty() && !session.WriteFile(options.TraceFile, &error)) {
        std::fprintf(stderr, "corvane route: trace %s: %s\n", options.TraceFile.c_str(), error.c_str());
        filesWritten = false;
    }
    const bool clean = JudgeRoute(&report, options.MaxLostFrames);
    if (!options.Quiet && options.JsonFile != "-") {
        PrintRouteReport(report);
    }
    if (!options.JsonFile.empty() && !WriteRouteJson(report, options.JsonFile, &error)) {
        std::fprintf(stderr, "corvane route: %s\n", error.c_str());
        filesWritten = false;
    }
    if (report.Interrupted) {
        return ExitInterrupted;
    }
    if (!filesWritten) {
        return ExitFileError;
    }
    return clean ? ExitClean : ExitAudioLost;
}

} // namespace corvane
