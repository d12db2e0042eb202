/*
 * Builds what the report tests feed the decoder. InstalledFormats reads every description from the
 * installed formats directory and fails the test, without stopping it, if one cannot be read.
 * MakeEvent takes the provider and message GUIDs from the build identity table, so the decoder can
 * map an event back to its build and unit. SetNumber then overwrites a value in place.
 * RunTraceDecode runs the tracedecode program through the shell, taking standard output from the
 * common runner and standard error from a temporary file.
 */
#include "trace_fixture.h"

#include "tests/common/program_output.h"

#include "builds/build_identity.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace reporttest {

cvreport::FormatSet InstalledFormats() {
    cvreport::FormatSet formats;
    std::string error;
    EXPECT_TRUE(formats.AddDirectory(CV_TRACE_FORMATS_DIR, &error)) << error;
    return formats;
}

cvsim::trace::TraceEvent MakeEvent(int build, uint32_t unit, uint16_t number,
                                   const std::vector<size_t>& widths, uint64_t sequence) {
    cvsim::trace::TraceEvent event;
    event.Sequence = sequence;
    // At the 10 MHz frequency the report tests use, 10000 counts per step put event n at n
    // milliseconds: sequence 1 shows as 1.000 ms.
    event.TimeStamp = static_cast<int64_t>(sequence) * 10000;
    event.ThreadId = 3;
    event.Irql = DISPATCH_LEVEL;
    event.ProviderGuid = CvBuildIdentities[build].TraceControlGuid;
    event.MessageGuid = CvBuildIdentities[build].MessageGuids[unit];
    event.Number = number;
    event.MessageFlags = 0x2B;
    for (size_t i = 0; i < widths.size(); ++i) {
        cvsim::trace::TraceValue value;
        for (size_t b = 0; b < widths[i]; ++b) {
            value.Bytes.push_back(static_cast<uint8_t>(i * 16 + b + 1));
        }
        event.Values.push_back(value);
    }
    return event;
}

cvsim::trace::TraceEvent MakeCatalogueEvent(int build, const cvreport::EventFormat& info, uint64_t sequence) {
    std::vector<size_t> widths;
    for (const cvreport::ValueFormat& v : info.Values) {
        widths.push_back(v.Width);
    }
    return MakeEvent(build, info.Unit, info.Number, widths, sequence);
}

void SetNumber(cvsim::trace::TraceEvent& event, size_t index, uint64_t value) {
    cvsim::trace::TraceBytes& bytes = event.Values.at(index).Bytes;
    // Writes exactly as many bytes as the value already has, so for a 4-byte value only the low 32
    // bits of value are kept.
    for (size_t b = 0; b < bytes.size(); ++b) {
        bytes[b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

std::string TempPath(const std::string& name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

ProgramRun RunTraceDecode(const std::string& arguments) {
    const std::string errPath = TempPath("tracedecode-stderr");
    // The shell sends standard error to a file, which is read back below and then removed.
    const std::string command = std::string(CV_TRACEDECODE_PATH) + " " + arguments + " 2>" + errPath;
    const testcommon::ProgramOutput output = testcommon::RunCommandLine(command);
    ProgramRun run;
    run.Status = output.Status;
    run.Out = output.Out;
    std::ifstream err(errPath);
    run.Err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    std::remove(errPath.c_str());
    return run;
}

} // namespace reporttest
