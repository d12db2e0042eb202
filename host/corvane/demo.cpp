#include "demo.h"

#include "command_registry.h"

#include "demo_report.h"
#include "report/driver_statistics.h"
#include "exit_codes.h"
#include "interrupt.h"

#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/cable_driver.h"
#include "audiostack/endpoints.h"
#include "builds/build_identity.h"
#include "cable_delay.h"
#include "report/trace_report.h"
#include "media/output_files.h"

#include <cvsim/trace.h>

#include <algorithm>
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

struct GlitchAccount {
    bool Clean = true;     // no glitched block and no lost frame anywhere
    bool Explained = true; // every glitched capture has counted losses behind it
    uint64_t MostLostFrames = 0;
    std::vector<std::string> Lines;
};

// What each capture lost and why, from the client's and the driver's counters: a late engine timer
// (skipped milliseconds), an overrun (packets missed, FIFO overflow), a torn read, or a render
// stream that came late.
GlitchAccount AccountGlitches(const std::vector<DemoStream>& captures,
                              const std::vector<size_t>& glitchedBlocks, const TraceDigest& digest) {
    GlitchAccount account;
    const DeviceSummaryView* device =
        digest.DeviceSummaries.empty() ? nullptr : &digest.DeviceSummaries.back();
    const uint64_t skippedMs = device ? device->SkippedMs : 0;
    const SlotSummaryView none;
    const SlotSummaryView* renderSummary = digest.LatestSlot(0);
    const uint64_t renderMissing = (renderSummary ? *renderSummary : none).RenderFramesMissing;
    const uint64_t renderSkipped = (renderSummary ? *renderSummary : none).SkippedFrames;
    for (size_t i = 0; i < captures.size(); ++i) {
        const cvhost::ClientCounters counters = captures[i].Client->Counters();
        const SlotSummaryView* found = digest.LatestSlot(static_cast<uint32_t>(i + 1));
        const SlotSummaryView& summary = found ? *found : none;
        const uint64_t missed = counters.CapturePacketsMissed * captures[i].Client->FramesPerPacket();
        const uint64_t skipped = summary.SkippedFrames;
        const uint64_t overflow = summary.FifoOverflowFrames;
        const uint64_t lost =
            missed + counters.CaptureTornFrames + counters.LoopFramesLost + skipped + overflow;
        std::string causes;
        const auto cause = [&causes](uint64_t value, const std::string& text) {
            if (value != 0) {
                causes += (causes.empty() ? "" : ", ") + std::to_string(value) + " " + text;
            }
        };
        cause(skipped, "frames skipped after a late engine timer");
        cause(missed, "frames in capture packets overwritten before they were read (overrun)");
        cause(overflow, "frames dropped by a full capture FIFO (overrun)");
        cause(counters.CaptureTornFrames, "frames in torn reads");
        cause(counters.LoopFramesLost, "loop-buffer frames lapped");
        if (glitchedBlocks[i] == 0 && lost == 0) {
            continue;
        }
        account.Clean = false;
        account.MostLostFrames = std::max(account.MostLostFrames, lost);
        const bool renderCaused = renderMissing + renderSkipped != 0;
        if (lost == 0 && !renderCaused) {
            account.Explained = false;
        }
        account.Lines.push_back("capture " + std::to_string(i + 1) + ": " +
                                std::to_string(glitchedBlocks[i]) + " glitched blocks, " +
                                std::to_string(lost) + " frames lost" +
                                (causes.empty() ? "" : ": " + causes));
    }
    if (!account.Clean && (skippedMs != 0 || renderMissing != 0)) {
        account.Lines.push_back("engine: " + std::to_string(skippedMs) +
                                " ms skipped after late timers; render " + std::to_string(renderMissing) +
                                " frames missing, " + std::to_string(renderSkipped) + " skipped");
    }
    return account;
}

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
    // A capture's delay is the cable's from the render stream to it: the one figure route, analyze
    // and the README give too.
    std::string delay;
    if (endpoint.Type == AcxCircuitTypeCapture) {
        const cvanalysis::CableDelay cable =
            cvanalysis::ConverterDelay(RenderFormat.SampleRate, format.SampleRate);
        char text[96];
        std::snprintf(text, sizeof(text), ", delay through the cable %s = %.3f ms",
                      cable.FramesText().c_str(), cable.Ms());
        delay = text;
    }
    Line("%-9s %-26s %-14s 2 packets x %u bytes (%u frames)%s", role.c_str(),
         cvhost::Describe(format).c_str(), stream->ModeName.c_str(), stream->Client->PacketBytes(),
         stream->Client->FramesPerPacket(), delay.c_str());
    return true;
}

} // namespace

int RunDemo(const DemoOptions& options) {
    // From the start: a signal during the set-up stops the demo before its streams run.
    CatchInterrupt();
    cvsim::System system;
    cvsim::VerifierRecorder verifier;
    if (options.RealTime) {
        cvsim::Clock::UseRealTime();
    }
    // Both builds' providers are enabled: which one the module really is shows only once it loads.
    cvsim::trace::Session session(cvreport::CatalogueClassifier());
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
    if (CurrentVerbosity() != Verbosity::Quiet) {
        std::printf("CorvaneLine demo: %s, %s, %.2f s of render audio\n",
                    loadedIdentity ? loadedIdentity->BuildName : "unknown build",
                    options.RealTime ? "real time" : "virtual time", options.Seconds);
    }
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
        return ExitDriverRefused;
    }

    Section("Streams");
    std::vector<DemoStream> captures(std::size(CapturePlans));
    for (size_t i = 0; i < captures.size(); ++i) {
        if (!OpenStream(*captureEndpoint, "capture " + std::to_string(i + 1), CapturePlans[i].Format,
                        CapturePlans[i].Mode, &captures[i])) {
            return ExitDriverRefused;
        }
    }
    DemoStream render;
    if (!OpenStream(*renderEndpoint, "render", RenderFormat, AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &render)) {
        return ExitDriverRefused;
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
            return ExitDriverRefused;
        }
    }
    engine.RunFor(LeadInMs);
    for (DemoStream& capture : captures) {
        capture.FramesBeforeRender = capture.Client->Position().value_or(std::make_pair(0, 0)).first;
    }
    status = render.Client->Run();
    if (!NT_SUCCESS(status)) {
        Line("FAILED: render run: %s", Status(status).c_str());
        return ExitDriverRefused;
    }
    // In steps, so that Ctrl-C, SIGTERM or SIGHUP stops the streams within one of them.
    constexpr uint64_t StepMs = 10;
    const uint64_t runMs = static_cast<uint64_t>(std::llround(options.Seconds * 1000)) + TailMs;
    for (uint64_t ranMs = 0; ranMs < runMs && !Interrupted(); ranMs += StepMs) {
        engine.RunFor(std::min(StepMs, runMs - ranMs));
    }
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
    std::vector<size_t> glitchedBlocks(captures.size(), 0);
    for (size_t i = 0; i < captures.size(); ++i) {
        allArrived = PrintCapture(captures[i], static_cast<int>(i + 1), options.RealTime, DemoTones,
                                  &glitchedBlocks[i]) &&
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
            const cvreport::TraceTime time{cvsim::Clock::Frequency(), events.front().TimeStamp};
            std::printf("  %s\n",
                        cvreport::TraceRecordText(cvreport::DecodeTraceRecord(event), time).c_str());
        }
    }
    bool traceWritten = true;
    if (!options.TraceFile.empty()) {
        std::string error;
        traceWritten = cvmedia::WriteAtomically(
            options.TraceFile, &error,
            [&session](const std::string& path, std::string* why) { return session.WriteFile(path, why); });
        Line("trace %s %s%s", traceWritten ? "written to" : "NOT written to", options.TraceFile.c_str(),
             traceWritten ? "" : (": " + error).c_str());
    }

    const bool clean = providerGone && reports.empty() && ledger.CountWithTag(CvBufferPoolTag) == 0 &&
                       digest.Errors == 0 && digest.Undecodable == 0;
    Section("Result");
    const GlitchAccount glitches = AccountGlitches(captures, glitchedBlocks, digest);
    for (const std::string& line : glitches.Lines) {
        Line("%s", line.c_str());
    }
    // Every block of every capture must be clean; glitches pass only within --max-lost-frames and
    // only when the counters account for them.
    const bool withinLimit = glitches.Explained && glitches.MostLostFrames <= options.MaxLostFrames;
    const bool pass = allArrived && clean && (glitches.Clean || withinLimit);
    Line("%s", Interrupted()    ? "INTERRUPTED: a signal stopped the streams before the demo ended"
               : !allArrived    ? "FAIL: a capture client did not hear the tones"
               : !clean         ? "FAIL: the driver did not shut down cleanly"
               : glitches.Clean ? "PASS: every capture is complete and clean"
               : withinLimit    ? "PASS within --max-lost-frames: the glitches above are counted"
               : !glitches.Explained
                   ? "FAIL: a capture glitched and no counter accounts for it"
                   : "FAIL: audio was lost (see above; --max-lost-frames N allows N frames)");
    if (Interrupted()) {
        return ExitInterrupted;
    }
    if (!traceWritten) {
        return ExitFileError;
    }
    return pass ? ExitClean : ExitAudioLost;
}

} // namespace corvane
