// The kit's project files (packaging/vs) against the Linux build: each build's project compiles
// exactly the driver files the build links into its module, the AVX2 measurement kernels aside,
// lists every driver header and nothing else, and names, versions and trace settings agree with
// builds/. Planted faults show that each rule can fail.
#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The source tree root the build passes in; every project path below is checked relative to it.
const std::filesystem::path SourceDir = CV_SOURCE_DIR;

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A build's project sits in packaging/vs under the build's name, e.g. <source>/packaging/vs/<build
// name>.vcxproj.
std::string ProjectPath(int build) {
    return (SourceDir / "packaging" / "vs" / (std::string(CvBuildIdentities[build].BuildName) + ".vcxproj"))
        .string();
}

// The build's driver sources as the Linux build lists them, relative to the source tree; the
// generated coefficient tables as <generated>/name.
std::set<std::string> LinuxBuildSources(int build) {
    // One source per non-empty line of the build's file list; the set drops duplicates and sorts.
    // A missing list gives an empty set, which ProjectProblems reports.
    std::istringstream lines(ReadText(std::filesystem::path(CV_DRIVER_FILE_LISTS) /
                                      (std::string(CvBuildIdentities[build].BuildName) + ".txt")));
    std::set<std::string> sources;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            sources.insert(line);
        }
    }
    return sources;
}

// Every attribute Include="..." of the given item, with the project's relative prefix (the
// project sits two folders below the source tree) and backslashes turned into the source tree's
// relative paths.
std::set<std::string> Items(const std::string& project, const std::string& item) {
    std::set<std::string> found;
    // Matches only items written as <Item Include="..." with one space and Include first,
    // self-closing or not. For example ..\..\dsp\fir_filter.cpp becomes dsp/fir_filter.cpp, and
    // $(CvGeneratedDir)cv_coefficient_tables.cpp becomes <generated>/cv_coefficient_tables.cpp.
    const std::regex pattern("<" + item + " Include=\"([^\"]+)\"");
    for (std::sregex_iterator it(project.begin(), project.end(), pattern), end; it != end; ++it) {
        std::string path = (*it)[1];
        std::replace(path.begin(), path.end(), '\\', '/');
        const std::string up = "../../";
        if (path.rfind(up, 0) == 0) {
            path = path.substr(up.size());
        }
        const std::string generated = "$(CvGeneratedDir)";
        if (path.rfind(generated, 0) == 0) {
            path = "<generated>/" + path.substr(generated.size());
        }
        found.insert(path);
    }
    return found;
}

// The text of every <Name>value</Name> element, in order.
std::vector<std::string> Values(const std::string& project, const std::string& name) {
    std::vector<std::string> found;
    // The opening tag may carry attributes, but the text must hold no nested element; values come
    // in document order, one per occurrence.
    const std::regex pattern("<" + name + "(?: [^>]*)?>([^<]*)</" + name + ">");
    for (std::sregex_iterator it(project.begin(), project.end(), pattern), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// Any count other than one becomes a marker such as <2 values>, which never equals a wanted value,
// so a missing or repeated element is reported by expect.
std::string Only(const std::string& project, const std::string& name) {
    std::vector<std::string> values = Values(project, name);
    return values.size() == 1 ? values.front() : "<" + std::to_string(values.size()) + " values>";
}

// Every driver header: the headers of the folders the build compiles, the build identities and
// this build's trace configuration.
std::set<std::string> DriverHeaders(int build, const std::set<std::string>& sources) {
    std::set<std::string> folders;
    for (const std::string& source : sources) {
        if (source.rfind("<generated>/", 0) != 0) {
            folders.insert(std::filesystem::path(source).parent_path().string());
        }
    }
    std::set<std::string> headers;
    for (const std::string& folder : folders) {
        for (const auto& entry : std::filesystem::directory_iterator(SourceDir / folder)) {
            if (entry.path().extension() == ".h") {
                headers.insert(folder + "/" + entry.path().filename().string());
            }
        }
    }
    headers.insert("builds/build_identity.h");
    headers.insert("builds/" + std::string(CvBuildIdentities[build].BuildName) + "_trace.h");
    return headers;
}

// What is wrong with a project text for a build; empty when nothing is.
std::vector<std::string> ProjectProblems(const std::string& project, int build) {
    // Collects messages instead of asserting, so the same checks serve the real project, which
    // must give none, and each planted fault, which must give at least one.
    std::vector<std::string> problems;
    auto expect = [&](const std::string& what, const std::string& actual, const std::string& wanted) {
        if (actual != wanted) {
            problems.push_back(what + " is " + actual + ", expected " + wanted);
        }
    };
    const std::string name = CvBuildIdentities[build].BuildName;

    std::set<std::string> wantedSources;
    for (const std::string& source : LinuxBuildSources(build)) {
        // The AVX2 measurement kernels are left out of what the project must compile, so a project
        // that compiles them is reported as compiling a file that is not the driver's.
        if (source.find("_avx2.cpp") == std::string::npos) {
            wantedSources.insert(source);
        }
    }
    if (wantedSources.empty()) {
        problems.push_back("the Linux build lists no driver sources");
    }
    // Checked in both directions: every wanted source must be compiled and every compiled file
    // must be wanted; the headers below are checked the same way.
    const std::set<std::string> compiled = Items(project, "ClCompile");
    for (const std::string& source : wantedSources) {
        if (!compiled.count(source)) {
            problems.push_back("does not compile " + source);
        }
    }
    for (const std::string& source : compiled) {
        if (!wantedSources.count(source)) {
            problems.push_back("compiles " + source + ", which is not a driver file of the build");
        }
    }
    const std::set<std::string> wantedHeaders = DriverHeaders(build, wantedSources);
    const std::set<std::string> headers = Items(project, "ClInclude");
    for (const std::string& header : wantedHeaders) {
        if (!headers.count(header)) {
            problems.push_back("does not list " + header);
        }
    }
    for (const std::string& header : headers) {
        if (!wantedHeaders.count(header)) {
            problems.push_back("lists " + header + ", which is not a driver header of the build");
        }
    }
    // The vector kernel file carries settings of its own.
    if (!std::regex_search(project, std::regex(R"(<ClCompile Include="[^"]*_sse41\.cpp">)"))) {
        problems.push_back("the SSE4.1 kernel file has no settings of its own");
    }

    expect("PlatformToolset", Only(project, "PlatformToolset"), "WindowsKernelModeDriver10.0");
    expect("ConfigurationType", Only(project, "ConfigurationType"), "Driver");
    expect("DriverType", Only(project, "DriverType"), "KMDF");
    expect("KMDF_VERSION_MAJOR", Only(project, "KMDF_VERSION_MAJOR"), "1");
    expect("KMDF_VERSION_MINOR", Only(project, "KMDF_VERSION_MINOR"), "31");
    expect("ACX_VERSION_MAJOR", Only(project, "ACX_VERSION_MAJOR"), "1");
    expect("ACX_VERSION_MINOR", Only(project, "ACX_VERSION_MINOR"), "1");
    expect("WppEnabled", Only(project, "WppEnabled"), "true");
    expect("WppKernelMode", Only(project, "WppKernelMode"), "true");
    expect("WppScanConfigurationData", Only(project, "WppScanConfigurationData"),
           "..\\..\\builds\\" + name + "_trace.h");
    expect("TargetName", Only(project, "TargetName"), name);
    expect("RootNamespace", Only(project, "RootNamespace"), name);
    // The TimeStamp element holds the version that goes into DriverVer, compared with the
    // project's driver version.
    expect("the DriverVer version", Only(project, "TimeStamp"), CV_DRIVER_VERSION);
    // Compared as printed sets, so the project must list exactly one installation file,
    // ..\<name>.inf one folder above the project, which Items leaves as ../<name>.inf since it
    // strips only a ../../ prefix.
    expect("Inf", testing::PrintToString(Items(project, "Inf")),
           testing::PrintToString(std::set<std::string>{"../" + name + ".inf"}));
    const std::string definitions = Only(project, "PreprocessorDefinitions");
    // The trailing semicolon keeps CV_BUILD_INDEX=1 from matching CV_BUILD_INDEX=10 and the like;
    // the definition must therefore be followed by a semicolon.
    if (definitions.find("CV_BUILD_INDEX=" + std::to_string(build) + ";") == std::string::npos) {
        problems.push_back("PreprocessorDefinitions " + definitions + " do not select build " +
                           std::to_string(build));
    }
    return problems;
}

class ProjectFile : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Builds, ProjectFile, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return CvBuildIdentities[info.param].BuildName;
                         });

TEST_P(ProjectFile, CompilesExactlyTheDriverFilesWithTheBuildsSettings) {
    const std::string project = ReadText(ProjectPath(GetParam()));
    ASSERT_FALSE(project.empty()) << ProjectPath(GetParam());
    // Comparing with an empty vector prints every problem message when the test fails.
    EXPECT_EQ(ProjectProblems(project, GetParam()), std::vector<std::string>{});
    // The files it names exist (the generated tables are produced by the build).
    for (const std::string& item : Items(project, "ClCompile")) {
        // Items under <generated>/ have no path in the source tree to check.
        if (item.rfind("<generated>/", 0) != 0) {
            EXPECT_TRUE(std::filesystem::exists(SourceDir / item)) << item;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(SourceDir / "builds" /
                                        (std::string(CvBuildIdentities[GetParam()].BuildName) + "_trace.h")));
}

// Each planted fault must be reported, so the rules above cannot pass by accident.
TEST_P(ProjectFile, PlantedFaultsAreReported) {
    const std::string project = ReadText(ProjectPath(GetParam()));
    const std::string name = CvBuildIdentities[GetParam()].BuildName;
    // 1 - GetParam() picks the other of the two builds.
    const std::string other = CvBuildIdentities[1 - GetParam()].BuildName;
    struct Plant {
        const char* Name;
        std::string From;
        std::string To;
    };
    // Each From must appear verbatim in the project, CRLF line endings and four-space indent
    // included, or the ASSERT stops the test; removal plants end with \r\n so the whole line goes
    // away.
    const Plant plants[] = {
        {"a driver file left out", "    <ClCompile Include=\"..\\..\\dsp\\fir_filter.cpp\" />\r\n", ""},
        {"a file that is not the driver's", "    <ClCompile Include=\"..\\..\\dsp\\fir_filter.cpp\" />",
         "    <ClCompile Include=\"..\\..\\dsp\\fir_filter.cpp\" />\r\n    <ClCompile "
         "Include=\"..\\..\\host\\corvane\\corvane_main.cpp\" />"},
        {"the AVX2 measurement kernels", "    <ClCompile Include=\"..\\..\\dsp\\fir_filter.cpp\" />",
         "    <ClCompile Include=\"..\\..\\dsp\\fir_filter.cpp\" />\r\n    <ClCompile "
         "Include=\"..\\..\\dsp\\fir_kernels_avx2.cpp\" />"},
        {"the generated tables left out",
         "    <ClCompile Include=\"$(CvGeneratedDir)cv_coefficient_tables.cpp\" />\r\n", ""},
        {"a header left out", "    <ClInclude Include=\"..\\..\\builds\\build_identity.h\" />\r\n", ""},
        {"the other build's trace configuration", "builds\\" + name + "_trace.h\" />",
         "builds\\" + other + "_trace.h\" />"},
        {"the SSE4.1 file without its settings", "fir_kernels_sse41.cpp\">",
         "fir_kernels_sse41.cpp\" /><Unused>"},
        {"the other build's index", "CV_BUILD_INDEX=" + std::to_string(GetParam()) + ";",
         "CV_BUILD_INDEX=" + std::to_string(1 - GetParam()) + ";"},
        {"the other build's name", "<TargetName>" + name + "<", "<TargetName>" + other + "<"},
        {"another framework version", "<KMDF_VERSION_MINOR>31<", "<KMDF_VERSION_MINOR>29<"},
        {"another class extension version", "<ACX_VERSION_MINOR>1<", "<ACX_VERSION_MINOR>0<"},
        {"user-mode toolset", "WindowsKernelModeDriver10.0", "WindowsUserModeDriver10.0"},
        {"tracing off", "<WppEnabled>true<", "<WppEnabled>false<"},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.Name);
        // Each plant changes only the first occurrence, on a fresh copy, so faults never combine
        // and each must be reported on its own.
        const size_t at = project.find(plant.From);
        ASSERT_NE(at, std::string::npos) << "nothing to plant into: " << plant.From;
        std::string planted = project;
        planted.replace(at, plant.From.size(), plant.To);
        EXPECT_FALSE(ProjectProblems(planted, GetParam()).empty());
    }
}

// The solution builds both projects, by the paths and identities the projects give themselves.
TEST(SolutionFile, BuildsBothProjects) {
    const std::string solution = ReadText(SourceDir / "packaging" / "vs" / "CorvaneLine.sln");
    ASSERT_FALSE(solution.empty());
    // Unlike the parameterized tests, this walks every identity up to CV_BUILD_IDENTITY_COUNT.
    for (int build = 0; build < CV_BUILD_IDENTITY_COUNT; ++build) {
        const std::string name = CvBuildIdentities[build].BuildName;
        const std::string guid = Only(ReadText(ProjectPath(build)), "ProjectGuid");
        // The GUID's braces are escaped, each prefixed with a backslash by the $& replacement, so
        // the GUID matches literally; the build name and path go into the pattern unescaped.
        const std::regex entry("Project\\(\"\\{8BC9CEB8-8B4A-11D0-8D11-00A0C91BC942\\}\"\\) = \"" + name +
                               "\", \"" + name + "\\.vcxproj\", \"" +
                               std::regex_replace(guid, std::regex(R"([{}])"), R"(\$&)") + "\"");
        EXPECT_TRUE(std::regex_search(solution, entry)) << name << " " << guid;
        // Both configurations must have an x64 Build.0 line keyed by the project's GUID, so the
        // solution builds the project in each.
        for (const char* configuration : {"Debug", "Release"}) {
            EXPECT_NE(solution.find(guid + "." + configuration + "|x64.Build.0 = " + configuration + "|x64"),
                      std::string::npos)
                << name << " " << configuration;
        }
    }
}

} // namespace
