/*
 * Runs one trace file through decoding and printing. It loads format descriptions into a FormatSet
 * and checks the filter against them. It then streams records from TraceFileReader through
 * DecodeTraceRecord, the filter, TraceSummary and the text or JSON writer. Problems go to err,
 * prefixed with the program name. The returned outcome puts damage ahead of mismatches and
 * mismatches ahead of a clean decode.
 */
#include "trace_reading.h"

namespace cvreport {

TraceReadOutcome ReadTrace(const TraceReadOptions& options, FILE* out, FILE* err, const char* program) {
    FormatSet formats;
    std::string error;
    bool loaded = true;
    // Format files given one by one replace the directory scan entirely.
    if (options.FormatFiles.empty()) {
        loaded = formats.AddDirectory(options.FormatsDirectory, &error);
    }
    for (const std::string& path : options.FormatFiles) {
        // Short-circuits once a load has failed, so error keeps the message of the first failure.
        loaded = loaded && formats.Add(path, &error);
    }
    if (!loaded) {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return TraceReadOutcome::Unreadable;
    }
    // Validating before the trace is opened lets a misspelt unit, event or build fail as a usage
    // error without reading the file.
    if (!options.Filter.Validate(formats, &error)) {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return TraceReadOutcome::BadFilter;
    }
    // Record by record: memory stays that of one record, whatever the file's length.
    cvsim::trace::TraceFileReader reader;
    if (!reader.Open(options.File, &error)) {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return TraceReadOutcome::Unreadable;
    }

    TraceTime time{reader.Header().Frequency, 0};
    TraceSummary counts;
    bool mismatch = false;
    cvsim::trace::TraceEvent event;
    while (reader.Next(&event)) {
        // The first record's time stamp becomes the origin, so printed times count from that
        // record.
        if (reader.RecordsRead() == 1) {
            time.Origin = event.TimeStamp;
        }
        const TraceRecord record = DecodeTraceRecord(formats, event);
        // A mismatched record is still printed if it passes the filter, with its problem attached;
        // it only turns the outcome into Mismatch.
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
    cvsim::trace::TraceFile file = reader.Header();
    // Table and Json read damage from the TraceFile they are given, so the reader's damage is
    // copied into the header copy first.
    file.Damage = reader.Damage();
    if (options.Summary) {
        if (options.Json) {
            std::fprintf(out, "%s\n", counts.Json(file, reader.RecordsRead()).dump().c_str());
        } else {
            std::fprintf(out, "%s", counts.Table(file, reader.RecordsRead()).c_str());
        }
    }
    // Lost events only produce a warning; they do not change the outcome.
    if (file.Counters.Lost() > 0) {
        std::fprintf(err, "%s: the session lost %llu events (gaps in the sequence numbers)\n", program,
                     static_cast<unsigned long long>(file.Counters.Lost()));
    }
    if (!file.Damage.empty()) {
        std::fprintf(err, "%s: %s: damaged: %s; %llu intact records shown\n", program, options.File.c_str(),
                     file.Damage.c_str(), static_cast<unsigned long long>(reader.RecordsRead()));
        return TraceReadOutcome::Damaged;
    }
    return mismatch ? TraceReadOutcome::Mismatch : TraceReadOutcome::Decoded;
}

} // namespace cvreport
