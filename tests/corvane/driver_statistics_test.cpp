// The driver's statistics as records with named fields: every counter the driver's summary events
// carry has a field (and no field is invented), and a stream's summary holds what it really did.
#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "trace_report.h"
#include "reference.h"
#include "report/driver_statistics.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

// The counters of the catalogue's summary events, head excluded.
std::set<std::string> CatalogueCounters(const std::set<std::string>& events) {
    // These are header values carried by summary events rather than counters.
    const std::set<std::string> head = {"SummaryNumber", "Generation",         "Slot",
                                        "SerialNumber",  "PresentationFrames", "PresentationQpc"};
    std::set<std::string> names;
    // Only events whose names are in the requested set contribute.
    for (const cvreport::EventFormat& event : cvreport::CatalogueFormat().Events) {
        if (events.count(event.Name) == 0) {
            continue;
        }
        for (const cvreport::ValueFormat& value : event.Values) {
            // When DeviceSummary is requested, every value is kept, header names included;
            // otherwise header names are skipped. A name that appears in several slot events is
            // kept once by the set.
            if (events.count("DeviceSummary") != 0 || head.count(value.Name) == 0) {
                names.insert(value.Name);
            }
        }
    }
    return names;
}

// Comparing sets catches both a missing field and an invented one, and ignores order and repeats.
TEST(DriverStatistics, RecordsHaveAFieldForEveryCounterTheDriverSends) {
    const std::vector<std::string> slot = cvreport::SlotSummaryFieldNames();
    EXPECT_EQ(std::set<std::string>(slot.begin(), slot.end()),
              CatalogueCounters(
                  {"SlotSummaryFlow", "SlotSummaryPackets", "SlotSummaryRuns", "SlotSummarySnapshots"}));
    const std::vector<std::string> device = cvreport::DeviceSummaryFieldNames();
    EXPECT_EQ(std::set<std::string>(device.begin(), device.end()), CatalogueCounters({"DeviceSummary"}));
}

TEST(DriverStatistics, SummariesOfARouteHoldWhatTheStreamsDid) {
    const ClientFormat format = {48000, 2, SampleKind::Pcm16};
    // 4923 frames is not a whole number of 480-frame (10 ms) spans at 48 kHz, so the stream ends
    // part way through one.
    const size_t frames = 4800 + 123;
    cvsim::System system;
    cvsim::trace::Session session(cvreport::CatalogueClassifier());
    // Tracing is enabled before the driver is loaded and started, so the session collects events
    // from the whole run.
    session.Enable(CvBuildIdentities[1].TraceControlGuid, 0x3, TRACE_LEVEL_INFORMATION);
    std::unique_ptr<cvhost::CableDriver> cable;
    ASSERT_EQ(cvhost::CableDriver::LoadFile(system, cvhost::CableModulePath("B"), {}, &cable),
              STATUS_SUCCESS);
    ASSERT_EQ(cable->Start(), STATUS_SUCCESS);
    cvhost::ClientOptions options;
    options.Format = format;
    std::unique_ptr<cvhost::AudioClient> render;
    std::unique_ptr<cvhost::AudioClient> capture;
    ASSERT_EQ(cvhost::AudioClient::Open(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeCapture),
                                        options, &capture),
              STATUS_SUCCESS);
    ASSERT_EQ(cvhost::AudioClient::Open(*cvhost::FindEndpoint(cable->Device(), AcxCircuitTypeRender), options,
                                        &render),
              STATUS_SUCCESS);
    // The finite test signal lets RunUntilDrained end once it has played out; the bound of 1000
    // stops the test from hanging.
    render->SetSource(cvhost::BufferSource(cabletest::TestSignal(format, frames, 9)));
    cvhost::AudioEngine engine;
    for (cvhost::AudioClient* client : {capture.get(), render.get()}) {
        engine.Add(client);
        ASSERT_EQ(client->Start(), STATUS_SUCCESS);
    }
    ASSERT_TRUE(engine.RunUntilDrained(*render, {capture.get()}, 1000));
    for (cvhost::AudioClient* client : {capture.get(), render.get()}) {
        engine.Remove(client);
        client->Close();
    }
    // The trace is digested only after the clients are closed and the hardware is released, so the
    // summaries read are the last ones sent in the run.
    ASSERT_EQ(cable->ReleaseHardware(), STATUS_SUCCESS);

    const cvreport::TraceDigest digest = cvreport::DigestTrace(session.Events());
    EXPECT_EQ(digest.Undecodable, 0u);
    EXPECT_EQ(digest.Errors, 0u);
    // The test expects slot 0 to be the render stream and slot 1 the capture stream.
    const cvreport::SlotSummaryView* played = digest.LatestSlot(0);
    const cvreport::SlotSummaryView* heard = digest.LatestSlot(1);
    ASSERT_TRUE(played && heard);
    EXPECT_EQ(played->Parts, 4u);
    EXPECT_EQ(played->SampleRate, 48000u);
    EXPECT_EQ(played->Channels, 2u);
    // Both counts must equal the source length exactly, so the render slot read all 4923 frames
    // and no more.
    EXPECT_EQ(played->RenderFramesRead, frames);
    EXPECT_EQ(played->RenderFramesAtEos, frames);
    EXPECT_EQ(played->RunCount, 1u);
    // Capture heard as many non-silent frames as were played, and skipped none.
    EXPECT_EQ(heard->CaptureNonSilentFrames, frames);
    EXPECT_EQ(heard->SkippedFrames, 0u);
    // The named fields carry the same numbers as the list in the driver's order.
    EXPECT_EQ(heard->Counter("CompletedPackets"), heard->CompletedPackets);
    EXPECT_EQ(heard->Counter("CaptureFramesWritten"), heard->CaptureFramesWritten);
    EXPECT_EQ(heard->Counter("CaptureOverruns"), heard->CaptureOverruns);
    EXPECT_GT(heard->CompletedPackets, 0u);
    ASSERT_FALSE(digest.DeviceSummaries.empty());
    // The last device summary is the one checked, and its QPC frequency must match the simulated
    // clock.
    EXPECT_EQ(digest.DeviceSummaries.back().SkippedMs, 0u);
    EXPECT_EQ(digest.DeviceSummaries.back().QpcFrequency, static_cast<uint64_t>(cvsim::Clock::Frequency()));
}

} // namespace
