/*
 * Maps a counter's name to a one-line meaning and a Loss flag, from one fixed table: client
 * counters first, then the driver's slot summary and device summary counters. FindCounter is the
 * only way in. It walks the table in order and returns a pointer to the matching entry's
 * CounterMeaning, which lives in static storage and stays valid for the whole program. Loss is set
 * where a non-zero value means audio went missing or was damaged, such as FifoOverflowFrames or
 * CaptureTornFrames. Counters that change samples without losing them, such as ClippedSamples and
 * NanSamples, are marked as information, as is CaptureOverruns, which the driver counts once at
 * every start. The table is unsorted, so a lookup costs time in proportion to its length.
 */
#include "report/counter_glossary.h"

#include <cstring>

namespace cvreport {

namespace {

// One glossary row; the table is built by aggregate initialisation, name first, then the meaning
// text and Loss flag in that order.
struct Entry {
    // Compared with the caller's std::string by exact, case-sensitive equality, so it must match
    // the counter's name as the driver or client spells it.
    const char* Name;
    // FindCounter hands out the address of this member, not a copy.
    CounterMeaning Meaning;
};

// Client counters (the audio stack's side), then the driver's slot and device summaries.
const Entry Glossary[] = {
    {"Notifications", {"packet-complete notifications the client handled", false}},
    {"NotificationsIgnored", {"notifications that came after the client had stopped", false}},
    {"NotifiedPacketsUnread", {"capture packets notified but skipped for a newer one", true}},
    {"RenderPacketsSet", {"render packets handed to the driver", false}},
    {"RenderPacketsLate",
     {"render packets handed over after they had begun to play (heard as silence)", true}},
    {"RenderPacketsRefused", {"render packets the driver refused", true}},
    {"RenderFramesWritten", {"frames read from the input and handed to the driver", false}},
    {"CapturePacketsRead", {"capture packets copied out of the driver", false}},
    {"CaptureNotReady", {"times the driver had no completed capture packet yet", false}},
    {"CapturePacketsMissed", {"capture packets the client never read (overwritten first)", true}},
    {"LoopFramesLost", {"loop-buffer frames the driver overwrote before the client read them", true}},
    {"CaptureTornReads",
     {"capture copies the driver may have overwritten while they were made (a torn read; "
      "the copy is dropped)",
      true}},
    {"CaptureTornFrames", {"frames of torn copies, dropped from the recording", true}},
    {"Services", {"times the client was serviced", false}},
    {"RecordingFramesSilenced", {"frames the recording never received, written as silence", true}},
    {"RecordingFramesLeftBehind", {"frames of the recording window that never arrived at all", true}},
    {"RenderFramesRead", {"frames the driver took from the render packets", false}},
    {"CaptureFramesWritten", {"frames the driver wrote into this capture's packets", false}},
    {"CableFramesMoved", {"frames moved through the cable for this stream", false}},
    {"RenderFramesMissing",
     {"render frames the driver needed but had no data for (played as silence)", true}},
    {"CaptureUnderrunFrames",
     {"capture frames with no render audio behind them (silence, e.g. before the "
      "render stream started: an underrun)",
      false}},
    {"CaptureDrainFrames", {"frames of the converter tail delivered after the render stream ended", false}},
    {"FifoOverflowFrames", {"frames dropped because the capture FIFO was full (an overrun)", true}},
    {"RenderFramesUnheard", {"render frames no capture stream was there to hear", false}},
    {"FifoFramesDiscarded",
     {"frames the driver still held for the capture (the input's end or the converter tail) when the stream "
      "stopped: never recorded",
      true}},
    {"SkippedFrames", {"frames skipped because the engine timer came late", true}},
    {"SkippedPackets", {"packets skipped because the engine timer came late", true}},
    {"RenderPacketsOverrun", {"render packets the driver overtook before they were handed over", true}},
    {"CompletedPackets", {"packets the driver completed", false}},
    {"NotifyFailures", {"packet-complete notifications the driver could not send", true}},
    // The driver also counts the first completion after a run (nothing can have been fetched yet),
    // so this one informs; what the recording actually missed is counted by the client.
    {"CaptureOverruns",
     {"capture packets completed while the client had fetched none yet (always 1 at the "
      "start) or lagged by more than the packet count",
      false}},
    {"RenderFramesAtEos", {"frames of the render packet that carried the end of stream", false}},
    {"FlushFrames", {"frames flushed through the converter at the end of stream", false}},
    {"TailFramesConsumed", {"frames of the filter tail delivered", false}},
    // Clipping and NaNs change samples but lose no audio: they are shown, and the verdict is about
    // audio that went missing.
    {"ClippedSamples", {"samples clipped to full scale by the stream's converter", false}},
    {"NanSamples", {"float samples that were not numbers (replaced by silence)", false}},
    {"DecodeInexactSamples",
     {"input samples the converter could not represent exactly (inexact decode)", false}},
    {"EncodeInexactSamples",
     {"output samples rounded to the stream's sample type (an inexact encode)", false}},
    {"RunCount", {"times the stream was run", false}},
    {"StopsWhileRunning", {"times the stream was stopped while running", false}},
    {"PartialPacketFrames", {"frames in a last packet that was only partly filled", false}},
    {"PartialPacketFramesPadded", {"silence frames that padded a partial last packet", false}},
    {"ConverterResets", {"times the stream's converter started over", false}},
    {"LoopBufferFramesRead", {"frames read from a loop buffer", false}},
    {"SilentFramesRead", {"silent frames read", false}},
    {"LostTailFrames", {"frames of the filter tail lost because the stream stopped first", true}},
    {"ForcedDetachCount", {"times the stream was detached by the device going away", true}},
    {"PresentationQueries", {"position queries answered", false}},
    {"CapturePacketQueries", {"capture packet queries answered", false}},
    // The render snapshots: the driver copies the first bytes of each render packet when it is
    // handed over and compares them when the packet begins to play.
    {"SnapshotsTaken",
     {"render packets whose first bytes the driver copied when they were handed over", false}},
    {"SnapshotBytes", {"bytes copied into those snapshots", false}},
    {"SnapshotsNonSilent", {"snapshots that held sound when they were taken", false}},
    {"SnapshotsSilent", {"snapshots that held only silence when they were taken", false}},
    {"SnapshotChecks", {"snapshots compared with their packet as it began to play", false}},
    {"SnapshotChanged",
     {"packets whose first bytes had changed between hand-over and play (the client rewrote a packet it "
      "had handed over)",
      false}},
    {"SnapshotCheckOldNonSilent", {"compared snapshots that held sound at hand-over", false}},
    {"SnapshotCheckNowNonSilent", {"compared packets that held sound as they began to play", false}},
    {"SnapshotMissing", {"packets that began to play with no snapshot taken at hand-over", false}},
    {"SnapshotStale", {"snapshots that belonged to another packet or stream when compared", false}},
    {"CaptureNonSilentFrames", {"capture frames the driver wrote with sound in them", false}},
    {"CaptureSilentFrames", {"capture frames the driver wrote as silence", false}},
    {"SkippedMs", {"milliseconds the engine skipped because its timer came too late", true}},
    {"CatchUpMs", {"milliseconds the engine processed late to catch up", false}},
    {"ProcessedMs", {"milliseconds of audio the engine processed", false}},
    {"TimerCallbacks", {"engine timer callbacks", false}},
    {"MostMsDue", {"most milliseconds due in one timer callback (above 1: the timer came late)", false}},
};

} // namespace

// Linear search that stops at the first equal name, so a later duplicate row would never be found.
// Null comes back for names without a row, for example SampleRate, Channels, SampleType or the
// device's QpcFrequency.
const CounterMeaning* FindCounter(const std::string& name) {
    for (const Entry& entry : Glossary) {
        if (name == entry.Name) {
            return &entry.Meaning;
        }
    }
    return nullptr;
}

} // namespace cvreport
