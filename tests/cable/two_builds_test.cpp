// Both builds loaded into one system are two independent cables: each hears only its own render
// client, and their circuits, component ids, pool tags and trace providers differ.
#include "cable_kit.h"
#include "client_plan.h"
#include "reference.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using cvhost::AudioClient;
using cvhost::ClientFormat;
using cvhost::SampleKind;

// One loaded driver with the endpoints found on its device; Render and Capture stay empty if the
// lookup fails.
struct LoadedBuild {
    std::unique_ptr<cvhost::CableDriver> Driver;
    std::optional<cvhost::Endpoint> Render;
    std::optional<cvhost::Endpoint> Capture;
};

TEST(TwoBuilds, AreTwoIndependentCables) {
    cvsim::System system;
    cvsim::VerifierRecorder verifier;
    cvsim::trace::Session session(cvreport::CatalogueClassifier());
    LoadedBuild builds[2];
    // Each build's trace provider is enabled in the session before that build is loaded, and both
    // builds load into the same system.
    for (int b = 0; b < 2; ++b) {
        ASSERT_TRUE(session.Enable(CvBuildIdentities[b].TraceControlGuid, 0x3, TRACE_LEVEL_INFORMATION));
        ASSERT_EQ(cvhost::CableDriver::LoadFile(system, cablekit::ModulePath(b), {}, &builds[b].Driver),
                  STATUS_SUCCESS);
        ASSERT_EQ(builds[b].Driver->Start(), STATUS_SUCCESS);
        builds[b].Render = cvhost::FindEndpoint(builds[b].Driver->Device(), AcxCircuitTypeRender);
        builds[b].Capture = cvhost::FindEndpoint(builds[b].Driver->Device(), AcxCircuitTypeCapture);
        ASSERT_TRUE(builds[b].Render && builds[b].Capture);
        // Registered once the driver has started; checked again as gone after Unload at the end.
        EXPECT_TRUE(cvsim::trace::IsProviderRegistered(CvBuildIdentities[b].TraceControlGuid));
    }

    // Identity: names and component ids of the four circuits all differ; each build's framework
    // allocations carry its own pool tag only.
    EXPECT_EQ(builds[0].Render->Name, "CorvaneLineA-Render");
    EXPECT_EQ(builds[0].Capture->Name, "CorvaneLineA-Capture");
    EXPECT_EQ(builds[1].Render->Name, "CorvaneLineB-Render");
    EXPECT_EQ(builds[1].Capture->Name, "CorvaneLineB-Capture");
    // The set drops duplicates, so a size of four holds only when all four circuit GUIDs differ.
    std::set<std::string> componentIds;
    for (const LoadedBuild& build : builds) {
        componentIds.insert(cvhost::GuidText(build.Render->ComponentId.value()));
        componentIds.insert(cvhost::GuidText(build.Capture->ComponentId.value()));
    }
    EXPECT_EQ(componentIds.size(), 4u);
    for (int b = 0; b < 2; ++b) {
        // Each build's ledger must hold allocations under its own tag and none under the other
        // build's.
        const cvsim::ModuleLedger ledger = builds[b].Driver->Ledger();
        EXPECT_GT(ledger.CountWithTag(CvBuildIdentities[b].DriverPoolTag), 0u) << "build " << b;
        EXPECT_EQ(ledger.CountWithTag(CvBuildIdentities[1 - b].DriverPoolTag), 0u) << "build " << b;
    }

    // Audio: each cable plays its own signal at the same time; each capture client records
    // exactly its own cable's signal, which leaves no room for the other's.
    const ClientFormat renderFormats[2] = {{48000, 2, SampleKind::Pcm16}, {24000, 1, SampleKind::Float32}};
    const ClientFormat captureFormats[2] = {{16000, 2, SampleKind::Pcm16}, {48000, 2, SampleKind::Pcm24}};
    std::vector<uint8_t> signals[2];
    std::unique_ptr<AudioClient> renders[2];
    std::unique_ptr<AudioClient> captures[2];
    cvhost::AudioEngine engine;
    for (int b = 0; b < 2; ++b) {
        captures[b] = cabletest::OpenPrepared(*builds[b].Capture, {captureFormats[b], 2, 100});
        renders[b] = cabletest::OpenPrepared(*builds[b].Render, {renderFormats[b], 2, 100});
        ASSERT_TRUE(captures[b] && renders[b]);
        // SampleRate / 20 frames is 50 ms: 2400 frames at 48000 Hz, 1200 at 24000 Hz, seeded 40
        // and 41.
        signals[b] = cabletest::TestSignal(renderFormats[b], renderFormats[b].SampleRate / 20, 40 + b);
        renders[b]->SetSource(cvhost::BufferSource(signals[b]));
        ASSERT_EQ(captures[b]->Run(), STATUS_SUCCESS);
        engine.Add(captures[b].get());
        engine.Add(renders[b].get());
    }
    // Both captures run 3 ms before the renders, so each recording opens with 3 ms of silence: 48
    // frames at 16000 Hz, 144 at 48000 Hz.
    engine.RunFor(3);
    for (auto& render : renders) {
        ASSERT_EQ(render->Run(), STATUS_SUCCESS);
    }
    engine.RunFor(80);
    for (int b = 0; b < 2; ++b) {
        SCOPED_TRACE(CvBuildIdentities[b].BuildName);
        const ClientFormat& format = captureFormats[b];
        const std::vector<uint8_t> recorded = captures[b]->Recorded();
        const size_t start = 3 * format.SampleRate / 1000;
        const size_t frames = recorded.size() / format.BlockAlign();
        // Owed: 54 ms, 864 frames at 16000 Hz and 2592 at 48000 Hz; the reference runs
        // ReferenceMarginFrames past the recording so that RecordedAs can find where it falls
        // silent.
        EXPECT_TRUE(cabletest::RecordedAs(
            recorded,
            cabletest::ExpectedCapture(signals[b], renderFormats[b], format,
                                       frames - start + cabletest::ReferenceMarginFrames),
            start, format.BlockAlign(), 54 * format.SampleRate / 1000));
    }
    // Clients leave the engine and close before the trace events are read and before the drivers
    // unload.
    for (int b = 0; b < 2; ++b) {
        engine.Remove(captures[b].get());
        engine.Remove(renders[b].get());
        captures[b]->Close();
        renders[b]->Close();
    }

    // Trace: each provider's events carry its own build's message GUIDs.
    size_t eventsPerBuild[2] = {0, 0};
    // Every event in the session must decode and come from a provider in the catalogue whose build
    // matches the decoded one.
    for (const cvsim::trace::TraceEvent& event : session.Events()) {
        const cvreport::TraceRecord decoded = cvreport::DecodeTraceRecord(event);
        ASSERT_TRUE(decoded.Ok()) << decoded.Problem;
        const cvreport::BuildFormat* provider =
            cvreport::CatalogueFormats().FindControlGuid(event.ProviderGuid);
        ASSERT_NE(provider, nullptr);
        EXPECT_EQ(decoded.Build, provider->Build);
        // Any build name other than the first build's counts for the second.
        ++eventsPerBuild[decoded.Build == CvBuildIdentities[0].BuildName ? 0 : 1];
    }
    EXPECT_GT(eventsPerBuild[0], 10u);
    EXPECT_GT(eventsPerBuild[1], 10u);

    // Unloading each build unregisters its provider; the verifier's reports are checked only after
    // both have unloaded.
    for (int b = 0; b < 2; ++b) {
        builds[b].Driver->Unload();
        EXPECT_FALSE(cvsim::trace::IsProviderRegistered(CvBuildIdentities[b].TraceControlGuid));
    }
    EXPECT_TRUE(verifier.Reports().empty()) << cablekit::Describe(verifier.Reports());
}

} // namespace
