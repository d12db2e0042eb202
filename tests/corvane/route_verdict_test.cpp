// The route's verdict: PASS only when every recording is complete and clean; lost audio fails
// unless --max-lost-frames allows all of it, wherever it was lost.
#include "route_report.h"

#include <gtest/gtest.h>

namespace {

// Builds a report that passes with a limit of 0: drained, all 4800 input frames written, and two
// recordings that each wrote exactly their 4800-frame minimum.
corvane::RouteReport CleanReport() {
    corvane::RouteReport report;
    report.Drained = true;
    report.Input.Frames = 4800;
    report.Input.Client.RenderFramesWritten = 4800;
    corvane::RecordingReport recording;
    recording.MinimumFrames = 4800;
    recording.FramesWritten = 4800;
    // Both recordings are copies of one value, so a case can damage either index alone.
    report.Recordings = {recording, recording};
    cvreport::SlotSummaryView render;
    render.Slot = 0;
    report.Driver.SlotSummaries.push_back(render);
    // The render summary goes in first and the capture slots follow in order, so the vector index
    // equals the slot number; the cases index SlotSummaries by slot.
    for (uint32_t slot = 1; slot <= 2; ++slot) {
        cvreport::SlotSummaryView capture;
        capture.Slot = slot;
        report.Driver.SlotSummaries.push_back(capture);
    }
    return report;
}

// Damage changes one thing in a fresh clean report; Pass is the verdict expected under
// MaxLostFrames.
struct VerdictCase {
    const char* Name;
    void (*Damage)(corvane::RouteReport*);
    uint64_t MaxLostFrames;
    bool Pass;
};

// The limit is inclusive: 480 silenced frames pass at 480 and 481 fail, and 96 overflow frames
// fail at 95 and pass at 96.
TEST(RouteVerdict, LossesFailUnlessTheLimitAllowsThemAll) {
    // Unplayed input, no drain, a file error and an interruption fail even at a limit of 1000.
    // Torn reads fail at 0. Clipping passes at 0.
    const VerdictCase cases[] = {
        {"clean", [](corvane::RouteReport*) {}, 0, true},
        {"gap in a recording", [](corvane::RouteReport* r) { r->Recordings[1].FramesSilenced = 480; }, 0,
         false},
        {"gap within the limit", [](corvane::RouteReport* r) { r->Recordings[1].FramesSilenced = 480; }, 480,
         true},
        {"gap over the limit", [](corvane::RouteReport* r) { r->Recordings[1].FramesSilenced = 481; }, 480,
         false},
        {"tail left behind",
         [](corvane::RouteReport* r) {
             // 4000 written plus 800 left behind still adds up to the 4800 minimum, yet at a limit
             // of 0 this case is expected to fail.
             r->Recordings[0].FramesWritten = 4000;
             r->Recordings[0].FramesLeftBehind = 800;
         },
         0, false},
        {"driver skipped capture frames",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[2].SkippedFrames = 48;
             // Each driver case sets the summary field and a Counters entry of the same name to
             // the same count.
             r->Driver.SlotSummaries[2].Counters = {{"SkippedFrames", 48}};
         },
         0, false},
        {"driver skipped frames within the limit",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[2].SkippedFrames = 48;
             r->Driver.SlotSummaries[2].Counters = {{"SkippedFrames", 48}};
         },
         48, true},
        {"render frames missing over the limit",
         [](corvane::RouteReport* r) {
             // 864 missing render frames against a limit of 500 must fail.
             r->Driver.SlotSummaries[0].RenderFramesMissing = 864;
             r->Driver.SlotSummaries[0].Counters = {{"RenderFramesMissing", 864}};
         },
         500, false},
        {"capture FIFO overflowed",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[1].FifoOverflowFrames = 96;
             r->Driver.SlotSummaries[1].Counters = {{"FifoOverflowFrames", 96}};
         },
         95, false},
        {"capture FIFO overflow within the limit",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[1].FifoOverflowFrames = 96;
             r->Driver.SlotSummaries[1].Counters = {{"FifoOverflowFrames", 96}};
         },
         96, true},
        {"render skipped frames over the limit",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[0].SkippedFrames = 480;
             r->Driver.SlotSummaries[0].Counters = {{"SkippedFrames", 480}};
         },
         479, false},
        {"torn reads", [](corvane::RouteReport* r) { r->Recordings[0].Client.CaptureTornReads = 1; }, 0,
         false},
        {"input not all played", [](corvane::RouteReport* r) { r->Input.Client.RenderFramesWritten = 4700; },
         1000, false},
        {"never drained", [](corvane::RouteReport* r) { r->Drained = false; }, 1000, false},
        {"file not finished", [](corvane::RouteReport* r) { r->Recordings[0].FileError = "disk full"; }, 1000,
         false},
        {"interrupted", [](corvane::RouteReport* r) { r->Interrupted = true; }, 1000, false},
        {"clipping is shown, not lost",
         [](corvane::RouteReport* r) {
             r->Driver.SlotSummaries[1].ClippedSamples = 3;
             r->Driver.SlotSummaries[1].Counters = {{"ClippedSamples", 3}};
         },
         0, true},
    };
    // Each case starts from a new CleanReport, so no damage carries over to the next case.
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.Name);
        corvane::RouteReport report = CleanReport();
        c.Damage(&report);
        // The returned verdict must also be stored in report.Pass. The Verdict text is printed
        // when a case mismatches.
        EXPECT_EQ(corvane::JudgeRoute(&report, c.MaxLostFrames), c.Pass) << report.Verdict;
        EXPECT_EQ(report.Pass, c.Pass);
    }
}

} // namespace
