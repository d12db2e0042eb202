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

// A device removed while the audio stack still has streams open on it: the stack pauses, releases
// and frees the packets of each before deleting it, so the driver gets its callbacks in that
// order and nothing is left, without any client closing its stream.
TEST(Unload, RemovalClosesTheStreamsTheAudioStackStillHolds) {
    cablekit::Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);

    cvhost::AudioEngine engine;
    std::vector<std::unique_ptr<cvhost::AudioClient>> clients;
    clients.push_back(cabletest::OpenPrepared(*render, {{48000, 2, SampleKind::Pcm16}, 2, 100}));
    clients.push_back(cabletest::OpenPrepared(*capture, {{48000, 2, SampleKind::Pcm16}, 2, 100}));
    clients.push_back(cabletest::OpenPrepared(*capture, {{16000, 1, SampleKind::Pcm16}, 1, 100}));
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_NE(clients[i], nullptr);
        if (i < 2) { // the last one stays prepared but never runs
            ASSERT_EQ(clients[i]->Run(), STATUS_SUCCESS);
            engine.Add(clients[i].get());
        }
    }
    engine.RunFor(20);
    for (auto& client : clients) {
        engine.Remove(client.get());
    }
    ASSERT_GT(cable.Ledger().CountWithTag(CvBufferPoolTag), 0u);
    cable.TakeEvents();

    cable.Driver->Unload();
    EXPECT_TRUE(cable.System.Modules().empty());
    // Stream events 18 (packets freed), 20 (cleanup with packets still allocated), 21 (stream
    // destroyed), and the device's 11 (a device summary; the last one comes from the hardware release).
    std::vector<size_t> freed;
    std::vector<size_t> destroyed;
    std::optional<size_t> deviceSummary;
    size_t cleanupsWithPackets = 0;
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].Unit == CvTraceUnitDevice && events[i].Number == 11) {
            deviceSummary = i;
            continue;
        }
        if (events[i].Unit != CvTraceUnitStream) {
            continue;
        }
        switch (events[i].Number) {
            case 18:
                freed.push_back(i);
                break;
            case 20:
                ++cleanupsWithPackets;
                break;
            case 21:
                destroyed.push_back(i);
                break;
            default:
                break;
        }
    }
    ASSERT_EQ(freed.size(), 3u);
    ASSERT_EQ(destroyed.size(), 3u);
    EXPECT_EQ(cleanupsWithPackets, 0u);
    ASSERT_TRUE(deviceSummary.has_value());
    for (size_t k = 0; k < freed.size(); ++k) {
        EXPECT_LT(freed[k], destroyed[k]) << "a stream's packets are freed before it is deleted";
    }
    EXPECT_LT(destroyed.back(), *deviceSummary) << "every stream is gone before the hardware release";
    // Packets left allocated, an object left alive or a callback in the wrong state would each
    // be reported at unload.
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

} // namespace
