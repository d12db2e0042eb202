// Release hardware: with no stream it still reports the device summary; with streams running it
// stops the engine first, detaches the streams in slot order with their summaries, frees the
// capture FIFOs and reports the device summary last; a circuit that cannot be removed is reported
// and stays recorded while the other is still removed.
#include "cable_kit.h"
#include "driver/cv_driver.h"

#include "audiostack/audio_client.h"
#include "audiostack/audio_engine.h"

#include <cvsim/acx.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using cablekit::Cable;
using cablekit::EventId;
using cvhost::AudioClient;
using cvhost::ClientFormat;
using cvhost::SampleKind;

constexpr uint32_t StreamUnit = CvTraceUnitStream;

std::vector<EventId> SummaryEvents(const std::vector<cvreport::TraceRecord>& events) {
    std::vector<EventId> ids;
    for (const cvreport::TraceRecord& event : events) {
        if ((event.Unit == StreamUnit &&
             (event.Number == 11 || event.Number == 12 || event.Number == 13 || event.Number == 23)) ||
            (event.Unit == CvTraceUnitDevice && event.Number == 11)) {
            ids.push_back({event.Unit, event.Number});
        }
    }
    return ids;
}

const cvreport::TraceRecord* FindEvent(const std::vector<cvreport::TraceRecord>& events, uint16_t number,
                                       size_t occurrence = 0, uint32_t unit = StreamUnit) {
    for (const cvreport::TraceRecord& event : events) {
        if (event.Unit == unit && event.Number == number && occurrence-- == 0) {
            return &event;
        }
    }
    return nullptr;
}

TEST(ReleaseHardware, WithoutStreamsReportsAnIdleDeviceSummary) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    cable.TakeEvents();
    EXPECT_EQ(cable.Driver->ReleaseHardware(), STATUS_SUCCESS);
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    ASSERT_EQ(Cable::Ids(events), (std::vector<EventId>{{CvTraceUnitDevice, 11}}));
    EXPECT_EQ(events[0].Value("Generation"), 1u);
    EXPECT_EQ(events[0].Value("QpcFrequency"), 10000000u);
    for (const char* counter : {"ProcessedMs", "TimerCallbacks", "SkippedMs", "MostMsDue", "CatchUpMs",
                                "LongestCallbackQpc", "LongestCallback100ns"}) {
        EXPECT_EQ(events[0].Value(counter), 0u) << counter;
    }
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    EXPECT_EQ(device->Active, 0);
    EXPECT_EQ(device->Stopping, 1);
    EXPECT_TRUE(cvsim::acx::Circuits(cable.Device()).empty());
    EXPECT_EQ(cable.Driver->PrepareHardware(), STATUS_SUCCESS) << "a released device can be prepared again";
    EXPECT_EQ(device->Generation, 2u);
}

TEST(ReleaseHardware, WhileStreamsRunDetachesThemInSlotOrder) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);

    // Captures take slots 1 and 2, the render stream slot 0.
    std::vector<std::unique_ptr<AudioClient>> clients(3);
    const ClientFormat formats[3] = {
        {16000, 1, SampleKind::Pcm16}, {48000, 2, SampleKind::Float32}, {24000, 2, SampleKind::Pcm24}};
    cvhost::AudioEngine engine;
    for (size_t i = 0; i < 3; ++i) {
        cvhost::ClientOptions options;
        options.Format = formats[i];
        ASSERT_EQ(AudioClient::Open(i < 2 ? *capture : *render, options, &clients[i]), STATUS_SUCCESS);
        if (i == 2) {
            clients[i]->SetSource(cvhost::ToneSource({{440, 0.5}, {660, 0.5}}, formats[i], std::nullopt));
        }
        ASSERT_EQ(clients[i]->Start(), STATUS_SUCCESS);
        engine.Add(clients[i].get());
    }
    engine.RunFor(30);
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    const WDFTIMER timer = device->EngineTimer;
    ASSERT_TRUE(cvsim::Clock::IsTimerPending(timer));
    const size_t fifosBefore = cable.Ledger().CountWithTag(CvBufferPoolTag);
    cable.TakeEvents();

    EXPECT_EQ(cable.Driver->ReleaseHardware(), STATUS_SUCCESS);
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(timer));
    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    std::vector<EventId> expected;
    for (int slot = 0; slot < 3; ++slot) {
        for (uint16_t number : {11, 12, 13, 23}) {
            expected.push_back({StreamUnit, number});
        }
    }
    expected.push_back({CvTraceUnitDevice, 11});
    ASSERT_EQ(SummaryEvents(events), expected);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        const cvreport::TraceRecord* runs = FindEvent(events, 13, slot);
        ASSERT_NE(runs, nullptr);
        EXPECT_EQ(runs->Value("Slot"), slot);
        EXPECT_EQ(runs->Value("ForcedDetachCount"), 1u) << "slot " << slot;
        EXPECT_EQ(runs->Value("SummaryNumber"), slot + 1);
    }
    // The engine had stopped: it processed exactly the 30 ms that passed.
    EXPECT_EQ(FindEvent(events, 11, 0, CvTraceUnitDevice)->Value("ProcessedMs"), 30u);

    // The two capture FIFOs are gone; the packets stay with the audio stack until it frees them.
    const cvsim::ModuleLedger ledger = cable.Ledger();
    size_t fifos = 0;
    for (const cvsim::PoolAllocation& allocation : ledger.Pool) {
        fifos += allocation.Tag == CvBufferPoolTag && allocation.Size == CaptureFifoBytes ? 1 : 0;
    }
    EXPECT_EQ(fifos, 0u);
    EXPECT_EQ(ledger.CountWithTag(CvBufferPoolTag), fifosBefore - 2);
    for (int slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(device->Slots[slot], nullptr);
    }

    // Positions stand still, and the old streams refuse to start again but stop and release fine.
    const auto positionBefore = clients[0]->Position();
    engine.RunFor(20);
    EXPECT_EQ(clients[0]->Position(), positionBefore);
    for (auto& client : clients) {
        engine.Remove(client.get());
        EXPECT_EQ(client->Prepare(), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(client->Run(), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(client->Pause(), STATUS_SUCCESS);
        EXPECT_EQ(client->ReleaseHardware(), STATUS_SUCCESS);
        client->Close();
    }
    EXPECT_EQ(cable.Ledger().CountWithTag(CvBufferPoolTag), 0u);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// The driver's release called directly: the framework never releases a failed device again, but a
// release after a failed prepare finds the driver's own clean-up done, so a second pass must cope.
NTSTATUS CallReleaseHardware(Cable& cable) {
    return cvsim::RunAtIrql(PASSIVE_LEVEL, [&] { return DeviceReleaseHardware(cable.Device(), nullptr); });
}

TEST(ReleaseHardware, RemoveFailureIsReportedAndTheFirstFailureReturned) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const ACXCIRCUIT capture = cable.DeviceContext()->CaptureCircuit;
    cable.TakeEvents();

    // Capture is removed first (index 0), then render (index 1).
    cvsim::Faults::FailNth("AcxDeviceRemoveCircuit", 1, STATUS_UNSUCCESSFUL);
    cvsim::Faults::FailNth("AcxDeviceRemoveCircuit", 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(cable.Driver->ReleaseHardware(), STATUS_UNSUCCESSFUL);
    cvsim::Faults::Clear();
    std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    ASSERT_EQ(
        Cable::Ids(events),
        (std::vector<EventId>{{CvTraceUnitDevice, 11}, {CvTraceUnitDevice, 10}, {CvTraceUnitDevice, 10}}));
    EXPECT_EQ(events[1].Value("CircuitIndex"), 0u);
    EXPECT_EQ(events[1].Value("Status"), static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(events[2].Value("CircuitIndex"), 1u);
    EXPECT_EQ(events[2].Value("Status"), static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 2u);

    // Only the capture circuit fails this time: the render circuit still goes.
    cvsim::Faults::FailNth("AcxDeviceRemoveCircuit", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CallReleaseHardware(cable), STATUS_UNSUCCESSFUL);
    cvsim::Faults::Clear();
    events = cable.TakeEvents();
    ASSERT_EQ(Cable::Ids(events), (std::vector<EventId>{{CvTraceUnitDevice, 11}, {CvTraceUnitDevice, 10}}));
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    EXPECT_EQ(device->RenderCircuit, nullptr);
    EXPECT_EQ(device->RenderCircuitAdded, 0);
    EXPECT_EQ(device->CaptureCircuit, capture);
    EXPECT_EQ(device->CaptureCircuitAdded, 1);
    ASSERT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 1u);
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device())[0].Handle, capture);

    // A circuit still recorded keeps the driver's own prepare from building new ones.
    EXPECT_EQ(cvsim::RunAtIrql(PASSIVE_LEVEL,
                               [&] { return DevicePrepareHardware(cable.Device(), nullptr, nullptr); }),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device->CaptureCircuit, capture);

    // The failed release failed the device: the framework prepares it no more. Its removal deletes
    // what was left, and the device the PnP manager adds again starts clean.
    EXPECT_TRUE(cable.System.DeviceFailed(cable.Driver->Module()));
    EXPECT_EQ(cable.Driver->PrepareHardware(), STATUS_INVALID_DEVICE_STATE);
    cable.Driver->RemoveDevice();
    ASSERT_EQ(cable.Driver->Start(), STATUS_SUCCESS);
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 2u);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// A removal releases the hardware once; a failure is not retried and the removal goes on, deleting
// the circuit the driver could not remove with the device, with nothing left at unload.
TEST(ReleaseHardware, RemovalReleasesOnceAndGoesOnAfterAFailure) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    cable.TakeEvents();
    const uint64_t removalsBefore = cvsim::Faults::Calls("AcxDeviceRemoveCircuit");
    cvsim::Faults::FailNth("AcxDeviceRemoveCircuit", 1, STATUS_UNSUCCESSFUL);
    cable.Driver->Unload();
    cvsim::Faults::Clear();
    // capture (fails), render; no second release before the driver unloads (driver event 15)
    EXPECT_EQ(cvsim::Faults::Calls("AcxDeviceRemoveCircuit") - removalsBefore, 2u);
    EXPECT_EQ(
        Cable::Ids(cable.TakeEvents()),
        (std::vector<EventId>{{CvTraceUnitDevice, 11}, {CvTraceUnitDevice, 10}, {CvTraceUnitDriver, 15}}));
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// A surprise removal releases the hardware while the audio stack still runs its streams: the
// engine stops, every stream is detached once, the stack then closes its streams, and the removal
// that follows releases nothing again.
TEST(ReleaseHardware, SurpriseRemovalDetachesRunningStreamsOnce) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto render = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeRender);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(render && capture);
    std::vector<std::unique_ptr<AudioClient>> clients(2);
    cvhost::AudioEngine engine;
    for (size_t i = 0; i < clients.size(); ++i) {
        cvhost::ClientOptions options;
        options.Format = {48000, 2, SampleKind::Pcm16};
        ASSERT_EQ(AudioClient::Open(i == 0 ? *render : *capture, options, &clients[i]), STATUS_SUCCESS);
        ASSERT_EQ(clients[i]->Start(), STATUS_SUCCESS);
        engine.Add(clients[i].get());
    }
    engine.RunFor(10);
    const WDFTIMER timer = cable.DeviceContext()->EngineTimer;
    cable.TakeEvents();

    ASSERT_EQ(cable.Driver->SurpriseRemove(), STATUS_SUCCESS);
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(timer));
    for (int slot = 0; slot < 5; ++slot) {
        EXPECT_EQ(cable.DeviceContext()->Slots[slot], nullptr);
    }
    for (auto& client : clients) {
        engine.Remove(client.get());
        EXPECT_EQ(client->Run(), STATUS_INVALID_DEVICE_STATE);
        client->Close();
    }
    cable.Driver->RemoveDevice();
    std::vector<EventId> summaries = SummaryEvents(cable.TakeEvents());
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), EventId{CvTraceUnitDevice, 11}), 1)
        << "one release, one device summary";
    EXPECT_EQ(std::count(summaries.begin(), summaries.end(), EventId{StreamUnit, 13}), 2);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

} // namespace
