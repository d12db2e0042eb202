// Fuzz target: the trace file reader and the event decoder over arbitrary bytes. A file that reads
// must decode and print event by event without touching memory it does not own.
#include "trace_report.h"

#include <cvsim/trace.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    const std::optional<cvsim::trace::TraceFile> file = cvsim::trace::DecodeTraceFile(bytes, &error);
    if (!file) {
        if (error.empty()) {
            std::abort(); // a refusal always says why
        }
        return 0;
    }
    for (const cvsim::trace::TraceEvent& event : file->Events) {
        const cvreport::TraceRecord decoded = cvreport::DecodeTraceRecord(event);
        const std::string line = cvreport::TraceRecordText(decoded, {file->Frequency, 0});
        if (line.empty()) {
            std::abort();
        }
    }
    // What reads must write back to the same bytes' meaning.
    const std::optional<cvsim::trace::TraceFile> again =
        cvsim::trace::DecodeTraceFile(cvsim::trace::EncodeTraceFile(*file), &error);
    if (!again || again->Events.size() != file->Events.size() || again->Frequency != file->Frequency) {
        std::abort();
    }
    return 0;
}
