#include "demo.h"

#include "demo_analysis.h"
#include "demo_trace.h"

#include "audiostack/audio_engine.h"
#include "audiostack/cable_driver.h"
#include "audiostack/endpoints.h"
#include "builds/build_identity.h"
#include "cv_trace_decode.h"

#include <cvsim/trace.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

constexpr cvhost::StereoTones DemoTones = {{500.0, 0.5}, {1250.0, 0.5}};
const ClientFormat RenderFormat = {48000, 2, SampleKind::Pcm16};

struct CaptureSpec {
    ClientFormat Format;
    GUID Mode;
};
const CaptureSpec CaptureSpecs[] = {
    {{48000, 2, SampleKind::Float32}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
    {{24000, 2, SampleKind::Pcm24}, AUDIO_SIGNALPROCESSINGMODE_RAW},
    {{16000, 1, SampleKind::Pcm16}, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS},
    {{24000, 1, SampleKind::Pcm32}, AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
};

// Recording before the render client starts, and after its end of stream (the converters' tails
// and the capture FIFOs drain within a few milliseconds).
constexpr uint64_t LeadInMs = 50;
constexpr uint64_t TailMs = 150;
constexpr ULONG TraceFlags = 0x3;

std::string Status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
    switch (status) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_INVALID_PARAMETER:
            return "STATUS_INVALID_PARAMETER";
        case STATUS_INVALID_DEVICE_STATE:
            return "STATUS_INVALID_DEVICE_STATE";
        case STATUS_NO_MATCH:
            return "STATUS_NO_MATCH";
        case STATUS_DEVICE_BUSY:
            return "STATUS_DEVICE_BUSY";
        case STATUS_NOT_SUPPORTED:
            return "STATUS_NOT_SUPPORTED";
        case STATUS_INSUFFICIENT_RESOURCES:
            return "STATUS_INSUFFICIENT_RESOURCES";
        default:
            return text;
    }
}

void Section(const char* title) {
    std::printf("\n== %s ==\n", title);
}

__attribute__((format(printf, 1, 2))) void Line(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::printf("  ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
}

std::string PinTypeName(ACX_PIN_TYPE type) {
    return type == AcxPinTypeSink ? "sink" : type == AcxPinTypeSource ? "source" : "invalid";
}

std::string CategoryName(const std::optional<GUID>& category) {
    if (!category) {
        return "none";
    }
    if (IsEqualGUID(*category, KSCATEGORY_AUDIO)) {
        return "KSCATEGORY_AUDIO";
    }
    if (IsEqualGUID(*category, KSNODETYPE_SPEAKER)) {
        return "KSNODETYPE_SPEAKER";
    }
    if (IsEqualGUID(*category, KSNODETYPE_LINE_CONNECTOR)) {
        return "KSNODETYPE_LINE_CONNECTOR";
    }
    return cvhost::GuidText(*category);
}

void PrintEndpoints(const std::vector<cvhost::Endpoint>& endpoints) {
    Section("Endpoints");
    for (const cvhost::Endpoint& endpoint : endpoints) {
        Line("%s: %s circuit, component id %s", endpoint.Name.c_str(),
             endpoint.Type == AcxCircuitTypeRender    ? "render"
             : endpoint.Type == AcxCircuitTypeCapture ? "capture"
                                                      : "other",
             endpoint.ComponentId ? cvhost::GuidText(*endpoint.ComponentId).c_str() : "none");
        for (const cvhost::EndpointPin& pin : endpoint.Pins) {
            std::string limit = pin.MaxStreamsKnown && pin.MaxStreams != ACX_MAX_STREAMS_UNLIMITED
                                    ? std::to_string(pin.MaxStreams)
                                    : "unlimited";
            Line("  pin: %s, %s, streams %s", PinTypeName(pin.Type).c_str(),
                 CategoryName(pin.Category).c_str(), limit.c_str());
            for (const cvhost::EndpointFormatList& list : pin.Lists) {
                Line("    %-14s list: %zu formats, default %s, last %s", list.ModeName.c_str(),
                     list.Formats.size(), list.Default ? cvhost::Describe(*list.Default).c_str() : "none",
                     list.Formats.empty() ? "none" : cvhost::Describe(list.Formats.back()).c_str());
            }
        }
    }
}

struct Stream {
    std::string Role;
    std::string ModeName;
    std::unique_ptr<cvhost::AudioClient> Client;
    std::optional<std::pair<uint64_t, uint64_t>> FinalPosition;
    uint64_t FramesBeforeRender = 0; // captures: their position when the render client started
};

bool OpenStream(const cvhost::Endpoint& endpoint, const std::string& role, const ClientFormat& format,
                const GUID& mode, Stream* stream) {
    cvhost::ClientOptions options;
    options.Format = format;
    options.Mode = mode;
    options.PacketCount = 2;
    options.PeriodMs = 10;
    stream->Role = role;
    stream->ModeName = cvhost::ModeName(mode);
    NTSTATUS status = cvhost::AudioClient::Open(endpoint, options, &stream->Client);
    if (NT_SUCCESS(status)) {
        status = stream->Client->AllocatePackets();
    }
    if (NT_SUCCESS(status)) {
        status = stream->Client->Prepare();
    }
    if (!NT_SUCCESS(status)) {
        Line("%-9s %-26s %-14s open failed: %s", role.c_str(), cvhost::Describe(format).c_str(),
             stream->ModeName.c_str(), Status(status).c_str());
        return false;
    }
    const auto latency = stream->Client->HwLatency();
    Line("%-9s %-26s %-14s 2 packets x %u bytes (%u frames), latency %.1f ms", role.c_str(),
         cvhost::Describe(format).c_str(), stream->ModeName.c_str(), stream->Client->PacketBytes(),
         stream->Client->FramesPerPacket(), latency ? latency->second / 10000.0 : 0.0);
    return true;
}

void PrintCounters(const std::vector<std::pair<std::string, uint64_t>>& counters, const char* indent) {
    std::string line;
    for (const auto& [name, value] : counters) {
        if (value == 0) {
            continue;
        }
        std::string item = name + "=" + std::to_string(value);
        if (!line.empty() && line.size() + item.size() + 1 > 96) {
            std::printf("%s%s\n", indent, line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + item;
    }
    if (!line.empty()) {
        std::printf("%s%s\n", indent, line.c_str());
    }
}

void PrintRender(const Stream& render) {
    const cvhost::ClientCounters counters = render.Client->Counters();
    const double rate = render.Client->Format().SampleRate;
    Line("render  %s: played %llu frames (%.3f s) of %.0f Hz left / %.0f Hz right at %.1f dBFS",
         cvhost::Describe(render.Client->Format()).c_str(),
         static_cast<unsigned long long>(counters.RenderFramesWritten), counters.RenderFramesWritten / rate,
         DemoTones.Left.FrequencyHz, DemoTones.Right.FrequencyHz, ToDbfs(DemoTones.Left.Amplitude));
    Line("        packets handed over %llu, late %llu, refused %llu, notifications %llu; end of stream %s",
         static_cast<unsigned long long>(counters.RenderPacketsSet),
         static_cast<unsigned long long>(counters.RenderPacketsLate),
         static_cast<unsigned long long>(counters.RenderPacketsRefused),
         static_cast<unsigned long long>(counters.Notifications),
         render.Client->Drained()           ? "played out"
         : render.Client->EndOfStreamSent() ? "handed over"
                                            : "not reached");
    if (render.FinalPosition) {
        Line("        position at pause: %llu frames (%.3f s)",
             static_cast<unsigned long long>(render.FinalPosition->first),
             render.FinalPosition->first / rate);
    }
}

// In virtual time every block must be clean. In real time a late timer makes the driver skip
// milliseconds (it counts them, see the device summary); the blocks those spoil are reported, and
// the tones must come through cleanly in the others.
bool PrintCapture(const Stream& capture, int index, bool realTime, size_t* glitchedBlocks) {
    const cvhost::ClientFormat& format = capture.Client->Format();
    const cvhost::ClientCounters counters = capture.Client->Counters();
    const CaptureVerdict verdict = AnalyseCapture(*capture.Client, DemoTones);
    const double rate = format.SampleRate;
    Line("capture %d %s (%s mode): recorded %llu frames (%.3f s), %llu packets read, %llu missed, "
         "%llu not ready",
         index, cvhost::Describe(format).c_str(), capture.ModeName.c_str(),
         static_cast<unsigned long long>(verdict.Frames), verdict.Frames / rate,
         static_cast<unsigned long long>(counters.CapturePacketsRead),
         static_cast<unsigned long long>(counters.CapturePacketsMissed),
         static_cast<unsigned long long>(counters.CaptureNotReady));
    if (verdict.Sounding) {
        const double arrival = (static_cast<double>(verdict.FirstSoundingFrame) -
                                static_cast<double>(capture.FramesBeforeRender)) /
                               rate * 1000.0;
        Line("          sound from frame %llu to %llu (first sound %.2f ms after the render start)",
             static_cast<unsigned long long>(verdict.FirstSoundingFrame),
             static_cast<unsigned long long>(verdict.LastSoundingFrame), arrival);
    }
    for (size_t channel = 0; channel < verdict.Channels.size(); ++channel) {
        const ChannelVerdict& result = verdict.Channels[channel];
        const char* name = format.Channels == 1 ? "mono " : channel == 0 ? "left " : "right";
        Line("          %s peak %5.1f dBFS rms %5.1f dBFS | %4.0f Hz %6.4f (want %6.4f) | %4.0f Hz %6.4f "
             "(want %6.4f)"
             " | S/R %5.1f dB (worst %5.1f)",
             name, ToDbfs(result.Levels.Peak), ToDbfs(result.Levels.Rms), DemoTones.Left.FrequencyHz,
             result.Measured[0], result.Expected[0], DemoTones.Right.FrequencyHz, result.Measured[1],
             result.Expected[1], result.MedianSnrDb, result.WorstSnrDb);
    }
    const bool arrived =
        verdict.Blocks > 0 && (realTime ? verdict.CleanBlocks > 0 : verdict.CleanBlocks == verdict.Blocks);
    *glitchedBlocks += verdict.Blocks - verdict.CleanBlocks;
    if (verdict.Blocks == 0) {
        Line("          FAILED: %s", verdict.Problem.c_str());
    } else if (verdict.CleanBlocks == verdict.Blocks) {
        Line("          tones arrived: %zu of %zu blocks of 100 ms clean", verdict.CleanBlocks,
             verdict.Blocks);
    } else {
        Line("          %s: %zu of %zu blocks of 100 ms clean; first glitch: %s",
             arrived ? "tones arrived" : "FAILED", verdict.CleanBlocks, verdict.Blocks,
             verdict.Problem.c_str());
    }
    return arrived;
}

void PrintDriverStatistics(const TraceDigest& digest) {
    Section("Driver statistics (decoded from its trace events)");
    Line("%zu events, %zu error-level, %zu undecodable; counters that are zero are left out", digest.Events,
         digest.Errors, digest.Undecodable);
    for (const SlotSummaryView& summary : digest.SlotSummaries) {
        std::string who = summary.Slot == 0 ? "render" : "capture";
        Line("slot summary #%llu: slot %u (%s), stream serial %llu, generation %llu, position %llu frames%s",
             static_cast<unsigned long long>(summary.Number), summary.Slot, who.c_str(),
             static_cast<unsigned long long>(summary.SerialNumber),
             static_cast<unsigned long long>(summary.Generation),
             static_cast<unsigned long long>(summary.PresentationFrames),
             summary.Parts == 4 ? "" : " (incomplete)");
        PrintCounters(summary.Counters, "      ");
    }
    for (size_t i = 0; i < digest.DeviceSummaries.size(); ++i) {
        const DeviceSummaryView& device = digest.DeviceSummaries[i];
        const bool last = i + 1 == digest.DeviceSummaries.size();
        Line("device summary #%zu (%s):", i + 1,
             last ? "release hardware" : "the last running stream stopped");
        PrintCounters(device.Values, "      ");
    }
}

} // namespace

int RunDemo(const DemoOptions& options) {
    cvsim::System system;
    cvsim::VerifierRecorder verifier;
    if (options.RealTime) {
        cvsim::Clock::UseRealTime();
    }
    const CV_BUILD_IDENTITY& identity = CvBuildIdentities[0];
    cvsim::trace::Session session(cvtrace::CatalogueClassifier());
    session.Enable(identity.TraceControlGuid, TraceFlags, TRACE_LEVEL_INFORMATION);

    std::printf("CorvaneLine demo: %s, %s, %.2f s of render audio\n", identity.BuildName,
                options.RealTime ? "real time" : "virtual time", options.Seconds);

    Section("Driver");
    std::unique_ptr<cvhost::CableDriver> driver;
    NTSTATUS status = cvhost::CableDriver::LoadFile(system, options.DriverModule, {}, &driver);
    Line("load %s: %s", options.DriverModule.c_str(), Status(status).c_str());
    if (!NT_SUCCESS(status)) {
        return 1;
    }
    status = driver->Start();
    Line("device add and prepare hardware: %s", Status(status).c_str());
    if (!NT_SUCCESS(status)) {
        return 1;
    }

    const std::vector<cvhost::Endpoint> endpoints = cvhost::EnumerateEndpoints(driver->Device());
    PrintEndpoints(endpoints);
    const cvhost::Endpoint* renderEndpoint = nullptr;
    const cvhost::Endpoint* captureEndpoint = nullptr;
    for (const cvhost::Endpoint& endpoint : endpoints) {
        (endpoint.Type == AcxCircuitTypeRender ? renderEndpoint : captureEndpoint) = &endpoint;
    }
    if (renderEndpoint == nullptr || captureEndpoint == nullptr) {
        Line("FAILED: the device does not show a render and a capture endpoint");
        return 1;
    }

    Section("Streams");
    std::vector<Stream> captures(std::size(CaptureSpecs));
    for (size_t i = 0; i < captures.size(); ++i) {
        if (!OpenStream(*captureEndpoint, "capture " + std::to_string(i + 1), CaptureSpecs[i].Format,
                        CaptureSpecs[i].Mode, &captures[i])) {
            return 1;
        }
    }
    Stream render;
    if (!OpenStream(*renderEndpoint, "render", RenderFormat, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &render)) {
        return 1;
    }
    const size_t renderFrames = static_cast<size_t>(std::llround(options.Seconds * RenderFormat.SampleRate));
    render.Client->SetSource(cvhost::ToneSource(DemoTones, RenderFormat, renderFrames));

    cvhost::AudioEngine engine;
    std::vector<Stream*> all;
    for (Stream& capture : captures) {
        all.push_back(&capture);
    }
    all.push_back(&render);
    for (Stream* stream : all) {
        engine.Add(stream->Client.get());
    }

    engine.StartThreads();
    const LONGLONG startCounter = cvsim::Clock::Counter();
    for (Stream& capture : captures) {
        status = capture.Client->Run();
        if (!NT_SUCCESS(status)) {
            Line("FAILED: %s run: %s", capture.Role.c_str(), Status(status).c_str());
            return 1;
        }
    }
    engine.RunFor(LeadInMs);
    for (Stream& capture : captures) {
        capture.FramesBeforeRender = capture.Client->Position().value_or(std::make_pair(0, 0)).first;
    }
    status = render.Client->Run();
    if (!NT_SUCCESS(status)) {
        Line("FAILED: render run: %s", Status(status).c_str());
        return 1;
    }
    engine.RunFor(static_cast<uint64_t>(std::llround(options.Seconds * 1000)) + TailMs);
    engine.StopThreads();
    const double elapsed = static_cast<double>(cvsim::Clock::Counter() - startCounter) /
                           static_cast<double>(cvsim::Clock::Frequency());
    for (Stream* stream : all) {
        stream->FinalPosition = stream->Client->Position();
    }
    Line("ran %.3f s of %s with 1 render and %zu capture clients", elapsed,
         options.RealTime ? "real time" : "virtual time", captures.size());

    for (Stream* stream : all) {
        (void)stream->Client->Pause();
    }
    for (Stream* stream : all) {
        engine.Remove(stream->Client.get());
        stream->Client->Close();
    }

    Section("What went in and what came out");
    PrintRender(render);
    bool allArrived = true;
    size_t glitchedBlocks = 0;
    for (size_t i = 0; i < captures.size(); ++i) {
        allArrived = PrintCapture(captures[i], static_cast<int>(i + 1), options.RealTime, &glitchedBlocks) &&
                     allArrived;
    }

    Section("Teardown");
    status = driver->ReleaseHardware();
    Line("release hardware: %s", Status(status).c_str());
    const cvsim::ModuleLedger ledger = driver->Ledger();
    Line("driver buffers (pool tag VoAd) still allocated: %zu (%zu bytes)",
         ledger.CountWithTag(CvBufferPoolTag), ledger.BytesWithTag(CvBufferPoolTag));
    driver->Unload();
    const bool providerGone = !cvsim::trace::IsProviderRegistered(identity.TraceControlGuid);
    Line("unload: trace provider %s", providerGone ? "removed" : "STILL REGISTERED");
    const std::vector<cvsim::VerifierReport> reports = verifier.Reports();
    Line("verifier: %zu violation%s", reports.size(), reports.size() == 1 ? "" : "s");
    for (const cvsim::VerifierReport& report : reports) {
        Line("  %s: %s: %s", report.Rule.c_str(), report.Call.c_str(), report.Details.c_str());
    }

    const std::vector<cvsim::trace::TraceEvent> events = session.Events();
    const TraceDigest digest = DigestTrace(events);
    PrintDriverStatistics(digest);
    if (options.Verbose) {
        Section("Trace events");
        for (const cvsim::trace::TraceEvent& event : events) {
            std::printf("  %s\n", cvtrace::FormatEvent(event, cvsim::Clock::Frequency()).c_str());
        }
    }
    if (!options.TraceFile.empty()) {
        std::string error;
        const bool written = session.WriteFile(options.TraceFile, &error);
        Line("trace written to %s%s", options.TraceFile.c_str(), written ? "" : (": " + error).c_str());
    }

    const bool clean = providerGone && reports.empty() && ledger.CountWithTag(CvBufferPoolTag) == 0 &&
                       digest.Errors == 0 && digest.Undecodable == 0;
    Section("Result");
    std::string glitches;
    if (glitchedBlocks != 0) {
        const DeviceSummaryView* device =
            digest.DeviceSummaries.empty() ? nullptr : &digest.DeviceSummaries.back();
        glitches = " (" + std::to_string(glitchedBlocks) + " blocks of 100 ms glitched; the engine skipped " +
                   std::to_string(device ? device->Value("SkippedMs").value_or(0) : 0) +
                   " ms and caught up " +
                   std::to_string(device ? device->Value("CatchUpMs").value_or(0) : 0) + " ms)";
    }
    Line("%s%s",
         allArrived && clean ? "PASS: all four capture clients heard the render client's tones"
         : !allArrived       ? "FAIL: a capture client did not hear the tones"
                             : "FAIL: the driver did not shut down cleanly",
         glitches.c_str());
    return allArrived && clean ? 0 : 1;
}

} // namespace corvane
