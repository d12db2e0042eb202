// Reading one trace file end to end, as `corvane trace` and the standalone tracedecode do: load the
// format descriptions, read the file, print each event that passes the filter (text or JSON lines)
// and the summary, and say on the error stream what was lost, damaged or not described.
#pragma once

#include "trace_report.h"

#include <cstdio>
#include <string>
#include <vector>

namespace cvreport {

struct TraceReadOptions {
    std::string File;
    std::string FormatsDirectory;         // used when FormatFiles is empty
    std::vector<std::string> FormatFiles; // descriptions given one by one
    TraceFilter Filter;
    bool Json = false;
    bool Summary = true;
};

enum class TraceReadOutcome {
    Decoded,    // every record decoded with its build's description (losses are reported, not failed)
    Mismatch,   // an event does not match its build's description, or its build has none
    BadFilter,  // a filter names a unit, event or build no description knows (a usage error)
    Unreadable, // the file or a description cannot be read
    Damaged,    // the file is cut short or damaged; every intact record was printed
};

TraceReadOutcome ReadTrace(const TraceReadOptions& options, FILE* out, FILE* err, const char* program);

} // namespace cvreport
