// The demo's report: headings, lines and the per-stream verdicts.
#pragma once

#include "demo_analysis.h"
#include "report/driver_statistics.h"

#include "audiostack/audio_client.h"
#include "audiostack/endpoints.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

using cvreport::DeviceSummaryView;
using cvreport::DigestTrace;
using cvreport::SlotSummaryView;
using cvreport::TraceDigest;

struct DemoStream {
    std::string Role;
    std::string ModeName;
    std::unique_ptr<cvhost::AudioClient> Client;
    std::optional<std::pair<uint64_t, uint64_t>> FinalPosition;
    uint64_t FramesBeforeRender = 0; // captures: their position when the render client started
};

// "STATUS_SUCCESS", ..., or the value in hexadecimal.
std::string Status(NTSTATUS status);
void Section(const char* title);
__attribute__((format(printf, 1, 2))) void Line(const char* format, ...);

void PrintEndpoints(const std::vector<cvhost::Endpoint>& endpoints);
void PrintRender(const DemoStream& render, const cvhost::StereoTones& tones);
// Returns whether the tones arrived; adds the blocks that did not come through cleanly.
bool PrintCapture(const DemoStream& capture, int index, bool realTime, const cvhost::StereoTones& tones,
                  size_t* glitchedBlocks);
void PrintDriverStatistics(const TraceDigest& digest);

} // namespace corvane
