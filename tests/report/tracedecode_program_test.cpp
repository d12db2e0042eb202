// The tracedecode program as a person and a script use it: a real session of the second build
// read by name, JSON lines that carry what the text shows, and every way a file or a command line
// can go wrong reported with its own exit status.
#include "trace_fixture.h"

#include "builds/build_identity.h"
#include "cvsim/system.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

using reporttest::MakeCatalogueEvent;
using reporttest::MakeEvent;
using reporttest::RunTraceDecode;
using reporttest::TempPath;

// The write is checked with EXPECT rather than ASSERT, so the path is returned either way and the
// calling test carries on to run the program on it.
std::string WriteFile(const std::string& name, const cvsim::trace::TraceFile& file) {
    const std::string path = TempPath(name) + ".cvtrace";
    EXPECT_TRUE(cvsim::trace::WriteTraceFile(path, file));
    return path;
}

// Every event of the first build's catalogue, numbered 1, 2, ...
cvsim::trace::TraceFile CatalogueFile() {
    cvsim::trace::TraceFile file;
    file.Frequency = 10000000;
    for (const cvreport::EventFormat& info : cvreport::CatalogueFormat().Events) {
        // The sequence is the event count before the push, so the first event gets 1 and the
        // numbers follow catalogue order, which the "#N " checks in the tests rely on.
        file.Events.push_back(MakeCatalogueEvent(0, info, file.Events.size() + 1));
    }
    // Setting Kept to the number of records makes the file's counters agree with its contents, so
    // the summary reports nothing filtered out and nothing lost.
    file.Counters.Kept = file.Events.size();
    return file;
}

} // namespace

// Enabling the control GUID of the build at index 1 is what makes the load and unload below emit
// events that name CorvaneLineB; the expected text further down depends on that choice.
TEST(TraceDecodeProgramTest, ASessionOfTheRealDriverReadsByNameWithThreadAndIrql) {
    cvsim::System system;
    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(CvBuildIdentities[1].TraceControlGuid, 0x3, TRACE_LEVEL_INFORMATION));
    cvsim::ModuleHandle module = nullptr;
    // Loading and then unloading the module produces the three driver events checked below:
    // DriverEntryStarted, AudioExtensionVersionAvailable and DriverUnload, which is why the
    // summary must read 3 kept.
    ASSERT_EQ(system.Load(CV_MODULE_B_PATH, {}, &module), STATUS_SUCCESS);
    system.Unload(module);
    const std::string path = TempPath("real-session") + ".cvtrace";
    std::string error;
    ASSERT_TRUE(session.WriteFile(path, &error)) << error;

    const reporttest::ProgramRun run = RunTraceDecode(path);
    // The trace file is removed straight after the run so it does not outlive the checks that
    // follow.
    std::remove(path.c_str());
    EXPECT_EQ(run.Status, 0) << run.Err;
    for (const char* part :
         {"#1 ", "CorvaneLineB driver information DriverEntryStarted(10) thread", "PASSIVE_LEVEL",
          "CorvaneLineB driver information AudioExtensionVersionAvailable(14)", "Major=1 Minor=0",
          "CorvaneLineB driver information DriverUnload(15)", "driver             information           3",
          "session: 3 kept, 0 filtered out, 0 lost"}) {
        // Each part is a substring search, so only presence is checked, not order or the layout
        // around it.
        EXPECT_NE(run.Out.find(part), std::string::npos) << part << " in\n" << run.Out;
    }
}

// Each JSON line parses and carries what the library decoded: the same sequence, names and
// values, numbers as numbers and words with their raw numbers beside them.
TEST(TraceDecodeProgramTest, JsonLinesCarryTheDecodedValues) {
    const cvsim::trace::TraceFile file = CatalogueFile();
    const std::string path = WriteFile("json", file);
    const reporttest::ProgramRun run = RunTraceDecode("--json " + path);
    std::remove(path.c_str());
    ASSERT_EQ(run.Status, 0) << run.Err;

    // The expected records come from decoding each event with the installed formats, independently
    // of the program, so every JSON line is compared against the library's own decoding.
    const cvreport::FormatSet formats = reporttest::InstalledFormats();
    std::istringstream lines(run.Out);
    std::string line;
    size_t index = 0;
    bool sawSummary = false;
    while (std::getline(lines, line)) {
        // With exceptions off, a malformed line yields a discarded value instead of throwing, and
        // the ASSERT below then reports the offending line.
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        // The summary line does not advance index, so index counts event lines only and stays
        // aligned with file.Events.
        if (parsed.contains("summary")) {
            sawSummary = true;
            EXPECT_EQ(parsed["summary"]["shown"], file.Events.size());
            EXPECT_EQ(parsed["summary"]["lost"], 0);
            continue;
        }
        // This guards against the program printing more event lines than the file holds, before
        // file.Events is indexed.
        ASSERT_LT(index, file.Events.size());
        const cvreport::TraceRecord record = cvreport::DecodeTraceRecord(formats, file.Events[index]);
        SCOPED_TRACE(record.Name);
        EXPECT_EQ(parsed["sequence"], file.Events[index].Sequence);
        EXPECT_EQ(parsed["qpc"], file.Events[index].TimeStamp);
        EXPECT_EQ(parsed["event"], record.Name);
        EXPECT_EQ(parsed["unit"], record.UnitName);
        EXPECT_EQ(parsed["build"], "CorvaneLineA");
        // Every catalogue event built by the fixture is expected to report DISPATCH_LEVEL and
        // thread 3, whatever the event is.
        EXPECT_EQ(parsed["irql"], "DISPATCH_LEVEL");
        EXPECT_EQ(parsed["thread"], 3);
        EXPECT_EQ(parsed["values"].size(), record.Values.size());
        for (const cvreport::NamedValue& v : record.Values) {
            const nlohmann::json& shown = parsed["values"][v.Name];
            // A value printed as a number must equal its decoded Number; a value printed as words
            // must equal Words, and its raw number is compared only when the "raw" object carries
            // it.
            if (shown.is_number()) {
                EXPECT_EQ(shown.get<uint64_t>(), v.Number) << v.Name;
            } else {
                EXPECT_EQ(shown.get<std::string>(), v.Words) << v.Name;
                if (parsed["raw"].contains(v.Name)) {
                    EXPECT_EQ(parsed["raw"][v.Name].get<uint64_t>(), v.Number) << v.Name;
                }
            }
        }
        ++index;
    }
    // Reaching exactly the event count shows that no event line was missing from the output.
    EXPECT_EQ(index, file.Events.size());
    EXPECT_TRUE(sawSummary);
}

TEST(TraceDecodeProgramTest, EachKindOfTroubleHasItsMessageAndExitStatus) {
    cvsim::trace::TraceFile lossy = CatalogueFile();
    // The two counters add up to the "3 lost" expected in the summary and the stderr warning.
    lossy.Counters.LostBufferFull = 2;
    lossy.Counters.LostAfterDisable = 1;
    // Erasing positions 3 to 5 removes sequences 4, 5 and 6, so the output must lack "#4 " to "#6
    // " but still show "#7 ".
    lossy.Events.erase(lossy.Events.begin() + 3,
                       lossy.Events.begin() + 6); // their sequence numbers stay gaps

    cvsim::trace::TraceFile unknownBuild = CatalogueFile();
    // Unrecognised provider and message GUIDs on the second event make the program print "unknown"
    // and name the provider, beginning with 12345678-, on stderr.
    unknownBuild.Events[1].ProviderGuid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    unknownBuild.Events[1].MessageGuid = GUID{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
    cvsim::trace::TraceFile mismatch = CatalogueFile();
    // This extra device event carries value widths 4 and 8, and the expected messages show one
    // record counted as not matching because Status is 8 bytes wide against a described 4.
    mismatch.Events.push_back(MakeEvent(0, CvTraceUnitDevice, 10, {4, 8}, 99));

    cvsim::trace::TraceFile serials;
    serials.Frequency = 10000000;
    // Three stream events with serials 1, 2 and 1 get sequences 1 to 3, so --serial 1 must keep #1
    // and #3 and drop #2.
    for (uint64_t serial : {1, 2, 1}) {
        serials.Events.push_back(MakeCatalogueEvent(
            0, *cvreport::CatalogueFormat().FindEvent(CvTraceUnitStream, 22), serials.Events.size() + 1));
        reporttest::SetNumber(serials.Events.back(), 0, serial);
    }
    // The driver event numbered 4 has no serial value set, and the case expects it to be filtered
    // out by --serial as well.
    serials.Events.push_back(
        MakeCatalogueEvent(0, *cvreport::CatalogueFormat().FindEvent(CvTraceUnitDriver, 10), 4));

    const std::string good = WriteFile("good", CatalogueFile());
    const std::string serialsPath = WriteFile("serials", serials);
    const std::string lossyPath = WriteFile("lossy", lossy);
    const std::string unknownPath = WriteFile("unknown", unknownBuild);
    const std::string mismatchPath = WriteFile("mismatch", mismatch);
    // A file cut inside its last record: every record but the last is intact.
    const std::string truncated = TempPath("truncated") + ".cvtrace";
    {
        std::vector<uint8_t> bytes = cvsim::trace::EncodeTraceFile(CatalogueFile());
        // Cutting 5 bytes ends the file inside its last record, so with N catalogue events the
        // program reads N-1 of the N it was told to expect, and "#N " must not be printed.
        bytes.resize(bytes.size() - 5);
        std::ofstream(truncated, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string notJson = TempPath("bad") + ".tracefmt.json";
    std::ofstream(notJson) << "{ not json";
    // Appending "/no-such-dir" to the test temp directory names a directory that does not exist.
    const std::string emptyDir = testing::TempDir();

    const std::string lastName = cvreport::CatalogueFormat().Events.back().Name;
    // The first build's circuit events come last in the catalogue; the one before the last shows
    // that everything up to the cut was printed.
    const std::string beforeLast =
        cvreport::CatalogueFormat().Events[cvreport::CatalogueFormat().Events.size() - 2].Name;
    // InOut parts must appear on stdout, InErr parts on stderr, and NotInOut parts must be absent
    // from stdout.
    struct Case {
        const char* Name;
        std::string Arguments;
        int Status;
        std::vector<std::string> InOut;
        std::vector<std::string> InErr;
        std::vector<std::string> NotInOut;
    };
    // The statuses expected below are 0 for a readable file, even one that lost events; 1 for an
    // unknown build or a description mismatch; 2 for command-line errors; and 3 when a file or
    // description cannot be read.
    const Case cases[] = {
        {"clean", good, 0, {lastName, "0 lost"}, {}, {}},
        {"lost events",
         lossyPath,
         0,
         {"3 lost (buffer full 2, too large 0, after disable 1)", "#7 "},
         {"the session lost 3 events"},
         {"#4 ", "#5 ", "#6 "}},
        {"truncated",
         truncated,
         3,
         {beforeLast, "file damaged: event record",
          std::to_string(cvreport::CatalogueFormat().Events.size() - 1) + " of " +
              std::to_string(cvreport::CatalogueFormat().Events.size()) + " announced records read"},
         {"damaged", "intact records shown"},
         {"#" + std::to_string(cvreport::CatalogueFormat().Events.size()) + " "}},
        {"unknown build",
         unknownPath,
         1,
         {"unknown"},
         {"no trace format description for provider {12345678-"},
         {}},
        {"description mismatch",
         mismatchPath,
         1,
         {"1 not matching their description"},
         {"value Status is 8 bytes wide where the description of CorvaneLineA has 4"},
         {}},
        {"filtered by serial",
         "--serial 1 --no-summary " + serialsPath,
         0,
         {"#1 ", "#3 "},
         {},
         {"#2 ", "#4 ", "summary"}},
        {"no description in the directory",
         "--formats " + emptyDir + "/no-such-dir " + good,
         3,
         {},
         {"cannot read the directory"},
         {}},
        {"description not JSON",
         "--format " + notJson + " " + good,
         3,
         {},
         {"not a trace format description"},
         {}},
        {"bad option", "--bogus " + good, 2, {}, {"unknown option --bogus"}, {}},
        {"option without its value", good + " --unit", 2, {}, {"option --unit needs a value"}, {}},
        {"bad level", "--level loud " + good, 2, {}, {"bad value for --level: loud"}, {}},
        {"no file", "--json", 2, {}, {"no trace file given"}, {}},
        {"missing file", TempPath("missing"), 3, {}, {"cannot open"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const reporttest::ProgramRun run = RunTraceDecode(c.Arguments);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        for (const std::string& part : c.InOut) {
            EXPECT_NE(run.Out.find(part), std::string::npos) << part << " in\n" << run.Out;
        }
        for (const std::string& part : c.InErr) {
            EXPECT_NE(run.Err.find(part), std::string::npos) << part << " in\n" << run.Err;
        }
        for (const std::string& part : c.NotInOut) {
            EXPECT_EQ(run.Out.find(part), std::string::npos) << part << " in\n" << run.Out;
        }
    }
    // The shared temp directory and the "missing" path are left out of this list, because neither
    // was created by this test.
    for (const std::string& path :
         {good, serialsPath, lossyPath, unknownPath, mismatchPath, truncated, notJson}) {
        std::remove(path.c_str());
    }
}

// Help must exit with status 0 and mention every option name along with the status 3 explanation.
TEST(TraceDecodeProgramTest, HelpExplainsOptionsAndExitStatus) {
    const reporttest::ProgramRun run = RunTraceDecode("--help");
    EXPECT_EQ(run.Status, 0);
    for (const char* part :
         {"--unit", "--level", "--event", "--serial", "--build", "--json", "--formats", "exit status",
          "3  the file or a description cannot be read (a folder, a device, not a trace file)"}) {
        EXPECT_NE(run.Out.find(part), std::string::npos) << part;
    }
}
