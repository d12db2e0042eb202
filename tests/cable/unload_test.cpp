// A whole session, then unload: no driver buffer, MDL or framework object is left, and the trace
// provider is gone.
#include "cable_kit.h"
#include "client_plan.h"

#include "audiostack/audio_engine.h"

#include <gtest/gtest.h>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

TEST(Unload, AfterASessionNothingIsLeft) {
    cablekit::Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);
    const uint64_t objectsWhenIdle = cable.Ledger().LiveObjects;

    cvhost::AudioEngine engine;
    std::vector<std::unique_ptr<cvhost::AudioClient>> clients;
    clients.push_back(cabletest::OpenPrepared(*render, {{24000, 2, SampleKind::Pcm24}, 1, 100}));
    clients.push_back(cabletest::OpenPrepared(*capture, {{48000, 2, SampleKind::Float32}, 2, 100}));
    clients.push_back(cabletest::OpenPrepared(*capture, {{16000, 1, SampleKind::Pcm16}, 1, 100}));
    for (auto& client : clients) {
        ASSERT_NE(client, nullptr);
        if (client->Direction() == cvhost::StreamDirection::Render) {
            client->SetSource(cvhost::ToneSource({{300, 0.4}, {900, 0.4}}, client->Format(), std::nullopt));
        }
        ASSERT_EQ(client->Run(), STATUS_SUCCESS);
        engine.Add(client.get());
    }
    engine.RunFor(60);
    for (auto& client : clients) {
        engine.Remove(client.get());
        client->Close();
    }
    const cvsim::ModuleLedger ledger = cable.Ledger();
    EXPECT_EQ(ledger.CountWithTag(CvBufferPoolTag), 0u);
    EXPECT_EQ(ledger.Mdls, 0u);
    EXPECT_EQ(ledger.LiveObjects, objectsWhenIdle) << "every stream object is gone";

    ASSERT_EQ(cable.Driver->ReleaseHardware(), STATUS_SUCCESS);
    const GUID& control = CvBuildIdentities[0].TraceControlGuid;
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(control));
    cable.Driver->Unload();
    EXPECT_FALSE(cvsim::trace::IsProviderRegistered(control));
    EXPECT_TRUE(cable.System.Modules().empty());
    // The system checks the module's ledger at unload and reports whatever is left.
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

} // namespace
