#include "demo_report.h"

#include "command_registry.h"

#include "audiostack/endpoints.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {

namespace {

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

void PrintCounters(const std::vector<std::pair<std::string, uint64_t>>& counters, const char* indent) {
    if (CurrentVerbosity() == Verbosity::Quiet) {
        return;
    }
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

} // namespace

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
    if (CurrentVerbosity() == Verbosity::Quiet) {
        return;
    }
    std::printf("\n== %s ==\n", title);
}

__attribute__((format(printf, 1, 2))) void Line(const char* format, ...) {
    if (CurrentVerbosity() == Verbosity::Quiet) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::printf("  ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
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
            std::string limit = pin.MaxStreamsKnown && pin.MaxStreams != cvsim::acx::NoStreamLimit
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

void PrintRender(const DemoStream& render, const cvhost::StereoTones& tones) {
    const cvhost::ClientCounters counters = render.Client->Counters();
    const double rate = render.Client->Format().SampleRate;
    Line("render  %s: played %llu frames (%.3f s) of %.0f Hz left / %.0f Hz right at %.1f dBFS",
         cvhost::Describe(render.Client->Format()).c_str(),
         static_cast<unsigned long long>(counters.RenderFramesWritten), counters.RenderFramesWritten / rate,
         tones.Left.FrequencyHz, tones.Right.FrequencyHz, ToDbfs(tones.Left.Amplitude));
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
bool PrintCapture(const DemoStream& capture, int index, bool realTime, const cvhost::StereoTones& tones,
                  size_t* glitchedBlocks) {
    const cvhost::ClientFormat& format = capture.Client->Format();
    const cvhost::ClientCounters counters = capture.Client->Counters();
    const CaptureVerdict verdict = AnalyseCapture(*capture.Client, tones);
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
             name, ToDbfs(result.Levels.Peak), ToDbfs(result.Levels.Rms), tones.Left.FrequencyHz,
             result.Measured[0], result.Expected[0], tones.Right.FrequencyHz, result.Measured[1],
             result.Expected[1], result.MedianSnrDb, result.WorstSnrDb);
    }
    // Heard at all; whether every block was clean is judged with the loss counters by the caller.
    const bool arrived = verdict.Blocks > 0 && verdict.CleanBlocks > 0;
    (void)realTime;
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

} // namespace corvane
