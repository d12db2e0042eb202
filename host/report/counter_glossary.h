// Every counter a report can show, with a one-line meaning and whether a non-zero value means
// audio was lost or damaged (which fails a verdict) or is only information.
#pragma once

#include <string>

namespace cvreport {

struct CounterMeaning {
    const char* Meaning;
    bool Loss; // non-zero means the stream is not clean
};

// Null for a counter with no entry (the report then shows it without a meaning).
const CounterMeaning* FindCounter(const std::string& name);

} // namespace cvreport
