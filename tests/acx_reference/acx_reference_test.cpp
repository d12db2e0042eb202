// platform/include/acx.h held to the table of ACX names (docs/platform/acx-names.txt), and the
// driver's folders held to the table: no ACX name in the driver that the table does not know.
#include "acx_header_checks.h"
#include "acx_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace acxref {
namespace {

// The root of the source tree, as CV_SOURCE_DIR gives it. Every path these tests read or scan is
// taken relative to it.
const std::filesystem::path SourceDir = CV_SOURCE_DIR;
const std::filesystem::path TablePath = SourceDir / "docs/platform/acx-names.txt";

// The table is parsed once, on first use, and shared by every test as a function-local static. A
// bad or unreadable table does not throw: its errors sit in Errors, and the first test reports
// them.
const Table& TheTable() {
    static const Table table = ReadTable(TablePath.string());
    return table;
}

// A linear, case-sensitive search by exact name. When a name is listed twice, the first entry
// wins. The pointer refers into the static table and stays valid for the rest of the run. It is
// nullptr when the name is absent.
const Entry* Find(const std::string& name) {
    for (const Entry& entry : TheTable().Entries) {
        if (entry.Name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// The driver's folders, as the build compiles them into both drivers.
const char* const DriverFolders[] = {"driver", "circuits",    "Source/common/adaptive_acx",
                                     "dsp",    "diagnostics", "builds"};

struct Occurrence {
    std::string Name;
    std::string Where; // file:line
};

// Line numbers start at 1 and follow getline. Each occurrence is reported on its own, in source
// order. The planted text below, for example, yields ACX_PIN_ID_AUTO at "planted.cpp:1".
std::vector<Occurrence> UnknownNames(std::string_view source, const std::string& file,
                                     const std::set<std::string>& known) {
    std::vector<Occurrence> unknown;
    std::istringstream lines{std::string(source)};
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        for (const std::string& name : AcxNamesIn(line)) {
            if (known.count(name) == 0) {
                unknown.push_back({name, file + ":" + std::to_string(number)});
            }
        }
    }
    return unknown;
}

TEST(AcxReferenceTable, ReadsWithoutErrorAndEachEntryNamesAPageOfItsKind) {
    const Table& table = TheTable();
    // Each parse error becomes its own failure, so one run shows them all.
    for (const std::string& error : table.Errors) {
        ADD_FAILURE() << TablePath.string() << ": " << error;
    }
    // Without this assertion, an unreadable table with no entries would let the loop below pass
    // with nothing checked.
    ASSERT_FALSE(table.Entries.empty());
    // A page's file name tells what it documents: nf- routines and inits, nc- callbacks,
    // ns- records, ne- enumerations; the lower-case name follows the header's name.
    const std::map<std::string, std::string> prefixes = {
        {"routine", "nf-"}, {"init", "nf-"}, {"callback", "nc-"}, {"record", "ns-"}, {"enum", "ne-"}};
    std::set<std::string> names;
    for (const Entry& entry : table.Entries) {
        SCOPED_TRACE(entry.Name);
        // insert returns false in second when the name was already seen.
        EXPECT_TRUE(names.insert(entry.Name).second) << "listed twice";
        auto prefix = prefixes.find(entry.Kind);
        // Kinds with no page prefix here (handle, macro, constant) are checked only for
        // duplicates.
        if (prefix == prefixes.end()) {
            continue;
        }
        // The character goes through unsigned char, because std::tolower is undefined for negative
        // char values.
        std::string lower = entry.Name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The header is the text before the first '/', or the whole page when there is none. With
        // a Page of "h/nf-h-acxfoo.md", the routine AcxFoo passes: header is "h" and lower is
        // "acxfoo".
        const std::string header = entry.Page.substr(0, entry.Page.find('/'));
        EXPECT_EQ(entry.Page, header + "/" + prefix->second + header + "-" + lower + ".md");
    }
}

TEST(AcxReferenceTable, PagesExistInThePlatformReference) {
    // Beside the project, as developers and CI have it, or where CV_PLATFORM_REFERENCE points.
    const char* override = std::getenv("CV_PLATFORM_REFERENCE");
    // CV_PLATFORM_REFERENCE, when set, replaces the default folder beside the source tree.
    const std::filesystem::path reference =
        override != nullptr ? std::filesystem::path(override) : SourceDir / "../shared/platform-reference";
    const std::filesystem::path pages = reference / "acx-ddi";
    // A missing reference skips the test instead of failing it.
    if (!std::filesystem::is_directory(pages)) {
        GTEST_SKIP() << "the platform reference is not beside the project (" << pages.string()
                     << "); the table carries its facts without it";
    }
    for (const Entry& entry : TheTable().Entries) {
        EXPECT_TRUE(std::filesystem::is_regular_file(pages / entry.Page)) << entry.Name << ": " << entry.Page;
    }
}

TEST(AcxHeader, DeclaresEveryTableNameAsTheTableSays) {
    std::vector<CheckResult> results;
    CheckHeaderAgainstTable(results);
    // There must be strictly more check results than entries, which guards against an empty or
    // cut-short check list.
    ASSERT_GT(results.size(), TheTable().Entries.size());
    for (const CheckResult& result : results) {
        EXPECT_TRUE(result.Ok) << result.Entry << " (" << result.Page << "): " << result.What << " differs; "
                               << result.Detail;
    }
}

TEST(AcxHeader, BindsExactlyTheTableRoutines) {
// CV_ACX_FUNCTION_LIST applies the given macro to each bound routine. CV_ROUTINE_NAME turns each
// one into a string literal followed by a comma, which builds the initializer list.
#define CV_ROUTINE_NAME(Ret, Name, Params, Args) #Name,
    const std::set<std::string> bound = {CV_ACX_FUNCTION_LIST(CV_ROUTINE_NAME)};
#undef CV_ROUTINE_NAME
    std::set<std::string> listed;
    for (const Entry& entry : TheTable().Entries) {
        if (entry.Kind == "routine") {
            listed.insert(entry.Name);
        }
    }
    // Both directions are checked, so a surplus on either side is named.
    for (const std::string& name : bound) {
        EXPECT_TRUE(listed.count(name)) << "acx.h binds " << name << ", which the table lacks";
    }
    for (const std::string& name : listed) {
        EXPECT_TRUE(bound.count(name)) << "the table lists " << name << ", which acx.h does not bind";
    }
}

TEST(AcxHeader, PinConfigInitTakesTheDefaultIdAndKsFormatInitPointsAtTheFormat) {
    ACX_PIN_CONFIG pin;
    // Filling the record with 0xA5 first means a field the INIT macro leaves alone shows up as
    // wrong, instead of passing as a lucky zero.
    std::memset(&pin, 0xA5, sizeof(pin));
    ACX_PIN_CONFIG_INIT(&pin);
    EXPECT_EQ(pin.Id, AcxPinIdDefault);
    EXPECT_EQ(pin.Type, AcxPinTypeOther);
    EXPECT_EQ(pin.PinCallbacks, nullptr);

    KSDATAFORMAT format{};
    ACX_DATAFORMAT_CONFIG config;
    std::memset(&config, 0xA5, sizeof(config));
    ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &format);
    EXPECT_EQ(config.Type, AcxDataFormatKsFormat);
    EXPECT_EQ(config.u.KsFormat, &format);
    EXPECT_EQ(config.Flags, 0u);

    ACX_DRIVER_VERSION_AVAILABLE_PARAMS version;
    ACX_DRIVER_VERSION_AVAILABLE_PARAMS_INIT(&version, 1, 0);
    EXPECT_EQ(version.MajorVersion, 1u);
    EXPECT_EQ(version.MinorVersion, 0u);
}

TEST(AcxDriverNames, EveryAcxNameInTheDriverFoldersIsInTheTable) {
    const std::set<std::string> known = KnownNames(TheTable());
    size_t files = 0;
    size_t names = 0;
    for (const char* folder : DriverFolders) {
        // recursive_directory_iterator throws if a listed folder is missing, which fails the test.
        for (const auto& item : std::filesystem::recursive_directory_iterator(SourceDir / folder)) {
            const std::string extension = item.path().extension().string();
            // Only .cpp and .h files are read. Any other extension is skipped.
            if (!item.is_regular_file() || (extension != ".cpp" && extension != ".h")) {
                continue;
            }
            std::ifstream file(item.path());
            std::ostringstream text;
            text << file.rdbuf();
            ++files;
            // Known and unknown names are both counted, because this total only feeds the floor
            // below.
            names += AcxNamesIn(text.str()).size();
            const std::string relative = std::filesystem::relative(item.path(), SourceDir).string();
            for (const Occurrence& unknown : UnknownNames(text.str(), relative, known)) {
                ADD_FAILURE() << unknown.Where << ": " << unknown.Name
                              << " is not an ACX name of the table (docs/platform/acx-names.txt)";
            }
        }
    }
    // Both floors fail a scan that reached no real sources, where no unknown names would prove
    // nothing.
    EXPECT_GT(files, 20u);
    EXPECT_GT(names, 100u); // the scan saw the driver's ACX calls, not an empty tree
}

TEST(AcxDriverNames, TheScanFindsNamesTheTableLacksAndLeavesTheDriversOwn) {
    const std::set<std::string> known = KnownNames(TheTable());
    // Two of these names are meant to be unknown: ACX_PIN_ID_AUTO and
    // AcxCircuitInitSetAcxCreateStreamCallback. The word ACX in the comment is dropped by
    // AcxNamesIn. RequiredAcxMajorVersion does not start with a prefix. The other ACX names are
    // expected to be known.
    const std::string planted =
        "    pinConfig.Id = ACX_PIN_ID_AUTO;\n"
        "    status = AcxCircuitInitSetAcxCreateStreamCallback(init, Create);\n"
        "    powerCallbacks.EvtAcxCircuitPowerUp = CircuitPowerCallback; // ACX itself\n"
        "    constexpr ULONG RequiredAcxMajorVersion = 1;\n"
        "    PACX_RTPACKET packets = nullptr; ACX_PIN_CONFIG_INIT(&config);\n";
    const std::vector<Occurrence> unknown = UnknownNames(planted, "planted.cpp", known);
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0].Name, "ACX_PIN_ID_AUTO");
    EXPECT_EQ(unknown[0].Where, "planted.cpp:1");
    EXPECT_EQ(unknown[1].Name, "AcxCircuitInitSetAcxCreateStreamCallback");
}

TEST(AcxReferenceTable, AMalformedEntryIsReportedWithItsLine) {
    const Table table = ParseTable("record ACX_X\n  member 0 Size\n  size many\n\nrutine AcxY\n");
    ASSERT_EQ(table.Errors.size(), 4u);
    EXPECT_EQ(table.Errors[0], "line 2: member needs an offset, a name and a type");
    EXPECT_EQ(table.Errors[1], "line 3: size needs a number");
    EXPECT_EQ(table.Errors[2], "line 5: unknown kind 'rutine'");
    EXPECT_EQ(table.Errors[3], "line 1: ACX_X names no page");
}

TEST(AcxReferenceTable, TheNotificationDeclarationReturnsNothing) {
    // The one routine whose "failure" the driver used to handle: the platform gives it no result.
    const Entry* entry = Find("AcxStreamInitSetAcxRtStreamSupportsNotifications");
    // ASSERT stops the test before entry is dereferenced when the name is absent.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Returns, "VOID");
}

} // namespace
} // namespace acxref
