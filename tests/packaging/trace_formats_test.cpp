// The trace message format files the build generates for the platform's trace formatter.
#include "tmf_format.h"

#include "builds/build_identity.h"
#include "trace_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Searches the generated text for exact fragments rather than comparing whole files, so each
// expectation pins one message's header, format string, level, flag and item list. Build 0 names
// its provider CorvaneLineA and build 1 CorvaneLineB, so the two calls also check that the build
// index selects the module name.
TEST(TraceFormats, AnEventIsDescribedByNumberLevelFlagAndTypedValues) {
    const std::string driver = cvtmf::Describe(0, CvTraceUnitDriver);
    // Written by hand from the event catalogue: driver event 13 carries the two 32-bit halves of
    // the ACX version that was refused; the driver unit's flag is bit 0.
    EXPECT_NE(driver.find("\n0c7e5a3d-1b6f-4f0a-8e52-7319d42ba010 CorvaneLineA // SRC="), std::string::npos)
        << driver;
    // Item placeholders start at %10, and the item list repeats those numbers after "--", so Major
    // is item 10 and Minor is item 11; an unsigned value is printed with !u! and declared as
    // ItemULong.
    EXPECT_NE(
        driver.find(
            "#typev CorvaneLineA_driver_13 13 \"%0AudioExtensionVersionUnavailable Major=%10!u! "
            "Minor=%11!u!\""
            " // LEVEL=TRACE_LEVEL_ERROR FLAGS=0x1\n{\nMajor, ItemULong -- 10\nMinor, ItemULong -- 11\n}\n"),
        std::string::npos)
        << driver;
    // The device unit's flag is 0x2 against the driver's 0x1, and a status value is printed with
    // !s! and declared as ItemNTSTATUS.
    const std::string device = cvtmf::Describe(1, CvTraceUnitDevice);
    EXPECT_NE(
        device.find("#typev CorvaneLineB_device_10 10 \"%0RemoveCircuitFailed CircuitIndex=%10!u! "
                    "Status=%11!s!\" // LEVEL=TRACE_LEVEL_ERROR FLAGS=0x2\n{\nCircuitIndex, ItemULong -- 10\n"
                    "Status, ItemNTSTATUS -- 11\n}\n"),
        std::string::npos)
        << device;
}

// Reads a description back: message number -> item types in order.
std::map<int, std::vector<std::string>> ReadBack(const std::string& text) {
    std::map<int, std::vector<std::string>> messages;
    std::istringstream lines(text);
    std::string line;
    int current = -1;
    while (std::getline(lines, line)) {
        // rfind with position 0 only matches at the start, so this is a prefix test; substr(7)
        // drops the seven characters of "#typev " and leaves the name and number.
        if (line.rfind("#typev ", 0) == 0) {
            std::istringstream words(line.substr(7));
            std::string name;
            words >> name >> current;
            EXPECT_EQ(messages.count(current), 0u) << "message " << current << " twice";
            // Creates the entry even when the message has no items, so item-less messages still
            // count toward the size the caller checks.
            messages[current];
        } else if (line.find(" -- ") != std::string::npos) {
            // Keeps the text between ", " and " -- ": "Minor, ItemULong -- 11" yields "ItemULong".
            messages[current].push_back(
                line.substr(line.find(", ") + 2, line.find(" -- ") - line.find(", ") - 2));
        }
    }
    return messages;
}

// For every build and unit, the description must hold exactly the catalogue events of that unit,
// each with its item types in value order; the table below maps each catalogue value kind to its
// item type name.
TEST(TraceFormats, EveryCatalogueEventAppearsOnceInItsUnitsFileOfEachBuild) {
    const std::map<std::string, std::string> types = {{"u32", "ItemULong"},
                                                      {"u64", "ItemULongLong"},
                                                      {"pointer", "ItemPtr"},
                                                      {"status", "ItemNTSTATUS"},
                                                      {"guid", "ItemGuid"}};
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        for (uint32_t unit = 0; unit < CvTraceUnitCount; ++unit) {
            std::map<int, std::vector<std::string>> described = ReadBack(cvtmf::Describe(build, unit));
            size_t expected = 0;
            for (const cvreport::EventFormat& event : cvreport::CatalogueFormat().Events) {
                if (event.Unit != unit) {
                    continue;
                }
                ++expected;
                std::vector<std::string> wanted;
                for (const cvreport::ValueFormat& value : event.Values) {
                    // at throws for a value kind missing from the table, which fails the test
                    // instead of comparing an empty name.
                    wanted.push_back(types.at(value.Kind));
                }
                EXPECT_EQ(described[event.Number], wanted) << event.Name;
            }
            // Together with the duplicate check in ReadBack, this catches messages in the file
            // that the catalogue does not give to this unit.
            EXPECT_EQ(described.size(), expected) << "build " << build << " unit " << unit;
        }
    }
}

TEST(TraceFormats, TheBuildPutsThemInEachDriverPackage) {
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        // Build 0's files go to package A and every other build's files go to package B.
        const std::string folder = std::string(build == 0 ? CV_PACKAGE_A_DIR : CV_PACKAGE_B_DIR) + "/trace/";
        for (uint32_t unit = 0; unit < CvTraceUnitCount; ++unit) {
            // Binary mode keeps line endings untranslated, so the byte comparison with Describe is
            // exact.
            std::ifstream file(folder + cvtmf::FileName(build, unit), std::ios::binary);
            ASSERT_TRUE(file) << folder + cvtmf::FileName(build, unit);
            std::ostringstream text;
            text << file.rdbuf();
            EXPECT_EQ(text.str(), cvtmf::Describe(build, unit));
        }
    }
}

} // namespace
