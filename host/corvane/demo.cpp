#include "demo.h"

#include "demo_report.h"
#include "demo_trace.h"
#include "exit_codes.h"

#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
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

struct CapturePlan {
    ClientFormat Format;
    GUID Mode;
};
const CapturePlan CapturePlans[] = {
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

bool OpenStream(const cvhost::Endpoint& endpoint, const std::string& role, const ClientFormat& format,
                const GUID& mode, DemoStream* stream) {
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

} // namespace

int RunDemo(const DemoOptions& options) {
    cvsim::System system;
    cvsim::VerifierRecorder verifier;
    if (options.RealTime) {
        cvsim::Clock::UseRealTime();
    }
    // Both builds' providers are enabled: which one the module really is shows only once it loads.
    cvsim::trace::Session session(cvtrace::CatalogueClassifier());
    for (const CV_BUILD_IDENTITY& build : CvBuildIdentities) {
        session.Enable(build.TraceControlGuid, TraceFlags, TRACE_LEVEL_INFORMATION);
    }
    const std::string modulePath =
        options.DriverModule.empty() ? cvhost::CableModulePath(options.Cable) : options.DriverModule;

    std::unique_ptr<cvhost::CableDriver> driver;
    NTSTATUS status = cvhost::CableDriver::LoadFile(system, modulePath, {}, &driver);
    if (NT_SUCCESS(status)) {
        status = driver->Start();
    }
    const CV_BUILD_IDENTITY* loadedIdentity = driver ? cvhost::IdentityOf(*driver) : nullptr;
    std::printf("CorvaneLine demo: %s, %s, %.2f s of render audio\n",
                loadedIdentity ? loadedIdentity->BuildName : "unknown build",
                options.RealTime ? "real time" : "virtual time", options.Seconds);
    Section("Driver");
    Line("load and start %s: %s", modulePath.c_str(), Status(status).c_str());
    if (!NT_SUCCESS(status)) {
        return ExitDriverRefused;
    }
    if (loadedIdentity == nullptr) {
        Line("FAILED: the module is neither CorvaneLineA nor CorvaneLineB");
        return ExitDriverRefused;
    }
    const CV_BUILD_IDENTITY& identity = *loadedIdentity;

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
    std::vector<DemoStream> captures(std::size(CapturePlans));
    for (size_t i = 0; i < captures.size(); ++i) {
        if (!OpenStream(*captureEndpoint, "capture " + std::to_string(i + 1), CapturePlans[i].Format,
                        CapturePlans[i].Mode, &captures[i])) {
            return 1;
        }
    }
    DemoStream render;
    if (!OpenStream(*renderEndpoint, "render", RenderFormat, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &render)) {
        return 1;
    }
    const size_t renderFrames = static_cast<size_t>(std::llround(options.Seconds * RenderFormat.SampleRate));
    render.Client->SetSource(cvhost::ToneSource(DemoTones, RenderFormat, renderFrames));

    cvhost::AudioEngine engine;
    std::vector<DemoStream*> all;
    for (DemoStream& capture : captures) {
        all.push_back(&capture);
    }
    all.push_back(&render);
    for (DemoStream* stream : all) {
        engine.Add(stream->Client.get());
    }

    engine.StartThreads();
    const LONGLONG startCounter = cvsim::Clock::Counter();
    for (DemoStream& capture : captures) {
        status = capture.Client->Run();
        if (!NT_SUCCESS(status)) {
            Line("FAILED: %s run: %s", capture.Role.c_str(), Status(status).c_str());
            return 1;
        }
    }
    engine.RunFor(LeadInMs);
    for (DemoStream& capture : captures) {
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
    for (DemoStream* stream : all) {
        stream->FinalPosition = stream->Client->Position();
    }
    Line("ran %.3f s of %s with 1 render and %zu capture clients", elapsed,
         options.RealTime ? "real time" : "virtual time", captures.size());

    for (DemoStream* stream : all) {
        (void)stream->Client->Pause();
    }
    for (DemoStream* stream : all) {
        engine.Remove(stream->Client.get());
        stream->Client->Close();
    }

    Section("What went in and what came out");
    PrintRender(render, DemoTones);
    bool allArrived = true;
    size_t glitchedBlocks = 0;
    for (size_t i = 0; i < captures.size(); ++i) {
        allArrived = PrintCapture(captures[i], static_cast<int>(i + 1), options.RealTime, DemoTones,
                                  &glitchedBlocks) &&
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
