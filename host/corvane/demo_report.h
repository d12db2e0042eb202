// Headings, lines and status names for the commands' text reports, and the endpoint listing.
#pragma once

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

// "STATUS_SUCCESS", ..., or the value in hexadecimal.
std::string Status(NTSTATUS status);
void Section(const char* title);
__attribute__((format(printf, 1, 2))) void Line(const char* format, ...);

void PrintEndpoints(const std::vector<cvhost::Endpoint>& endpoints);

} // namespace corvane
