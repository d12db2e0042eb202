// Trace events made to order for the report tests: every event of the driver's compiled catalogue
// with recognisable values, and a way to run the tracedecode program on a file.
#pragma once

#include "trace_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reporttest {

// The descriptions the driver builds wrote beside their modules.
cvreport::FormatSet InstalledFormats();

// An event of the build's unit with the given number; value i (from 0) of a width-w value holds
// the bytes i*16+1, i*16+2, ... so that each value is different and its bytes are in order.
cvsim::trace::TraceEvent MakeEvent(int build, uint32_t unit, uint16_t number,
                                   const std::vector<size_t>& widths, uint64_t sequence);
// The event as the catalogue lists it, with the widths of its value kinds.
cvsim::trace::TraceEvent MakeCatalogueEvent(int build, const cvreport::EventFormat& info, uint64_t sequence);
// Sets a 4- or 8-byte value, little-endian.
void SetNumber(cvsim::trace::TraceEvent& event, size_t index, uint64_t value);

std::string TempPath(const std::string& name);

struct ProgramRun {
    int Status = -1; // exit status
    std::string Out;
    std::string Err;
};
ProgramRun RunTraceDecode(const std::string& arguments);

} // namespace reporttest
