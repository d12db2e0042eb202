#include "trace_reading.h"

namespace cvreport {

TraceReadOutcome ReadTrace(const TraceReadOptions& options, FILE* out, FILE* err, const char* program) {
    FormatSet formats;
    std::string error;
    bool loaded = true;
    if (options.FormatFiles.empty()) {
        loaded = formats.AddDirectory(options.FormatsDirectory, &error);
    }
    for (const std::string& path : options.FormatFiles) {
        loaded = loaded && formats.Add(path, &error);
    }
    if (!loaded) {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return TraceReadOutcome::Unreadable;
    }
    std::optional<cvsim::trace::TraceFile> file = cvsim::trace::ReadTraceFile(options.File, &error);
    if (!file) {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return TraceReadOutcome::Unreadable;
    }

    const TraceTime time{file->Frequency, file->Events.empty() ? 0 : file->Events.front().TimeStamp};
    TraceSummary counts;
    bool mismatch = false;
    for (const cvsim::trace::TraceEvent& event : file->Events) {
        const TraceRecord record = DecodeTraceRecord(formats, event);
        if (!record.Ok()) {
            mismatch = true;
            std::fprintf(err, "%s: record with sequence %llu: %s\n", program,
                         static_cast<unsigned long long>(event.Sequence), record.Problem.c_str());
        }
        if (!options.Filter.Matches(record)) {
            continue;
        }
        counts.Count(record);
        const std::string line =
            options.Json ? TraceRecordJson(record, time).dump() : TraceRecordText(record, time);
        std::fprintf(out, "%s\n", line.c_str());
    }
    if (options.Summary) {
        if (options.Json) {
            std::fprintf(out, "%s\n", counts.Json(*file).dump().c_str());
        } else {
            std::fprintf(out, "%s", counts.Table(*file).c_str());
        }
    }
    if (file->Counters.Lost() > 0) {
        std::fprintf(err, "%s: the session lost %llu events (gaps in the sequence numbers)\n", program,
                     static_cast<unsigned long long>(file->Counters.Lost()));
    }
    if (!file->Damage.empty()) {
        std::fprintf(err, "%s: %s: damaged: %s; %zu intact records shown\n", program, options.File.c_str(),
                     file->Damage.c_str(), file->Events.size());
        return TraceReadOutcome::Damaged;
    }
    return mismatch ? TraceReadOutcome::Mismatch : TraceReadOutcome::Decoded;
}

} // namespace cvreport
