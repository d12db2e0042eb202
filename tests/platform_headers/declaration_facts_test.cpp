// Holds our platform/include to independent declarations of the platform: mingw-w64's kernel, KS
// and wave-format headers, and the framework's KMDF 1.31 headers. fact_emitter.cpp is compiled
// for the platform's target against each side; every fact in declaration_facts.h must agree.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One line of emitter output after its marker: the first word is the kind (size, field, guid and
// so on) and the remaining words are its values, all kept as text.
struct Fact {
    std::string Kind;
    std::vector<std::string> Values;
};
using Facts = std::map<std::string, Fact>; // by name

// Status stays -1 only if never set; otherwise it holds what std::system returned, and zero means
// the compiler succeeded.
struct Compiled {
    int Status = -1;
    std::string Output; // the compiler's messages
    Facts Found;
};

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

// Compiles the emitter with Flags and reads the facts from its assembly output.
Compiled CompileFacts(const std::string& name, const std::string& flags) {
    const fs::path dir = fs::path(CV_FACTS_WORK_DIR);
    fs::create_directories(dir);
    const fs::path assembly = dir / (name + ".s");
    const fs::path messages = dir / (name + ".log");
    // With -S the emitter is only compiled to assembly, never linked or run. The compiler's
    // messages go into the .log file so a failing assertion can print them.
    const std::string command = std::string(CV_CLANG_CXX) +
                                " --target=x86_64-w64-mingw32 -fms-extensions -std=c++20 -ffreestanding "
                                "-fshort-wchar -nostdinc++ -O0 -S -DSTRICT " +
                                flags + " " + Quote(CV_FACT_EMITTER) + " -o " + Quote(assembly.string()) +
                                " > " + Quote(messages.string()) + " 2>&1";
    Compiled result;
    result.Status = std::system(command.c_str());
    std::ifstream log(messages);
    result.Output.assign(std::istreambuf_iterator<char>(log), {});
    std::ifstream in(assembly);
    // If the compile failed or left no .s file, no lines are read and Found stays empty. The size
    // checks in the tests catch that case.
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("# CVFACT ");
        if (at == std::string::npos) {
            continue;
        }
        // Adding 9 skips the marker "# CVFACT " itself. The kind is the first word after it and
        // the fact's name is the second.
        std::istringstream words(line.substr(at + 9));
        Fact fact;
        std::string factName;
        words >> fact.Kind >> factName;
        for (std::string value; words >> value;) {
            fact.Values.push_back(value);
        }
        // If a name repeats, the later line replaces the earlier one.
        result.Found[factName] = fact;
    }
    return result;
}

// Runs the staging script with the stage folder, mingw's include root and, when a path is given,
// the KMDF folder. A failure is recorded but the folder is still returned, so the compile that
// follows reports what is missing.
std::string StageKitHeaders(const std::string& folder, const std::string& kmdf) {
    const std::string stage = std::string(CV_FACTS_WORK_DIR) + "/" + folder;
    const std::string command = "bash " + Quote(CV_STAGE_SCRIPT) + " " + Quote(stage) + " " +
                                Quote(CV_MINGW_INCLUDE) + (kmdf.empty() ? "" : " " + Quote(kmdf));
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return stage;
}

// The staged folder comes first among the -isystem paths, so its headers are found before mingw's
// own. CV_FACTS_FROM_KIT switches the emitter to its kit branch.
std::string KitFlags(const std::string& stage) {
    // mingw's wdm.h and intrin.h both define these two; the marks tell intrin.h that wdm.h has them.
    return "-DCV_FACTS_FROM_KIT -D__INTRINSIC_DEFINED_InterlockedBitTestAndSet "
           "-D__INTRINSIC_DEFINED_InterlockedBitTestAndReset -isystem " +
           Quote(stage) + " -isystem " + Quote(std::string(CV_MINGW_INCLUDE) + "/ddk") + " -isystem " +
           Quote(CV_MINGW_INCLUDE) + " -I" + Quote(CV_FACTS_SOURCE_DIR);
}

std::string OurFlags() {
    return "-I" + Quote(CV_OUR_INCLUDE) + " -I" + Quote(CV_FACTS_SOURCE_DIR);
}

// "_ZN9CvTypeTagIPFlP7_KEVENTEE3TagE" -> "long (*)(_KEVENT*)"
std::string Readable(const std::string& value) {
    // Numbers are not mangled names, so they come back unchanged.
    if (value.rfind("_Z", 0) != 0) {
        return value;
    }
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which is why std::free is the deleter.
    std::unique_ptr<char, decltype(&std::free)> text(
        abi::__cxa_demangle(value.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || text == nullptr) {
        return value;
    }
    std::string readable = text.get();
    const std::string prefix = "CvTypeTag<";
    const std::string suffix = ">::Tag";
    // The length check keeps the substring from being empty or negative. It strips the CvTypeTag
    // wrapper, as in the example above, leaving only the type.
    if (readable.rfind(prefix, 0) == 0 && readable.size() > prefix.size() + suffix.size()) {
        readable = readable.substr(prefix.size(), readable.size() - prefix.size() - suffix.size());
    }
    return readable;
}

// Puts a label in front of each value by position. For example, field values "8 4 <mangled>"
// become "offset 8, size 4, type unsigned long". Values past the label list, or of a kind not in
// the table, appear bare.
std::string Describe(const Fact& fact) {
    std::string text;
    static const std::map<std::string, std::vector<std::string>> labels = {
        {"size", {"size", "alignment"}},
        {"size_at_least", {"size", "alignment"}},
        {"field", {"offset", "size", "type"}},
        {"guid", {"Data1", "Data2", "Data3", "Data4"}},
    };
    const auto found = labels.find(fact.Kind);
    for (size_t i = 0; i < fact.Values.size(); ++i) {
        if (!text.empty()) {
            text += ", ";
        }
        if (found != labels.end() && i < found->second.size()) {
            text += found->second[i] + " ";
        }
        text += Readable(fact.Values[i]);
    }
    return text;
}

// Every fact of the platform's side is on ours and agrees; returns the disagreements, one a line.
std::vector<std::string> Disagreements(const Facts& platform, const Facts& ours, const std::string& prefix) {
    std::vector<std::string> found;
    // Only the platform side's facts are walked. Extra facts on our side are ignored, so in the
    // kernel test our framework facts never count against us.
    for (const auto& [name, theirs] : platform) {
        const auto mine = ours.find(name);
        if (mine == ours.end()) {
            found.push_back(prefix + " " + name + ": not in our facts");
            continue;
        }
        // The kind and the number of values must match before any values are compared.
        bool agrees = mine->second.Kind == theirs.Kind && mine->second.Values.size() == theirs.Values.size();
        if (agrees && theirs.Kind == "size_at_least") {
            // A record we keep opaque holds at least the platform's bytes, at least as aligned.
            agrees = std::stoull(mine->second.Values[0]) >= std::stoull(theirs.Values[0]) &&
                     std::stoull(mine->second.Values[1]) >= std::stoull(theirs.Values[1]);
        } else if (agrees) {
            agrees = mine->second.Values == theirs.Values;
        }
        if (!agrees) {
            found.push_back(prefix + " " + theirs.Kind + " " + name + ": platform " + Describe(theirs) +
                            "; ours " + Describe(mine->second));
        }
    }
    return found;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Each test works in files of its own, so that CTest may run them side by side.
TEST(DeclarationFacts, KernelKsAndWaveFormatNamesMatchMingwHeaders) {
    const Compiled ours = CompileFacts("ours_kernel", OurFlags());
    ASSERT_EQ(ours.Status, 0) << "our headers did not compile for the platform's target:\n" << ours.Output;
    // An empty KMDF path stages only mingw's kernel, KS and wave-format headers.
    const std::string stage = StageKitHeaders("kit_headers_kernel", "");
    const Compiled kit = CompileFacts("kit_kernel", KitFlags(stage));
    ASSERT_EQ(kit.Status, 0) << "mingw-w64's headers did not compile:\n" << kit.Output;
    // Both sides emit the whole kernel list: nothing may go missing on the way.
    ASSERT_GT(kit.Found.size(), 150u);
    const auto disagreements = Disagreements(kit.Found, ours.Found, "kernel");
    EXPECT_TRUE(disagreements.empty()) << Lines(disagreements);
}

TEST(DeclarationFacts, FrameworkNamesMatchKmdfHeaders) {
    const fs::path kmdf = CV_KMDF_DIR;
    // Without wdf.h the kit side cannot be built, so the test is skipped rather than failed.
    if (!fs::exists(kmdf / "wdf.h")) {
        GTEST_SKIP() << "the framework's KMDF 1.31 headers are not at " << kmdf
                     << " (they sit beside the project only in developer sessions and CI)";
    }
    const Compiled ours = CompileFacts("ours_framework", OurFlags());
    ASSERT_EQ(ours.Status, 0) << "our headers did not compile for the platform's target:\n" << ours.Output;
    const std::string stage = StageKitHeaders("kit_headers_framework", kmdf.string());
    // CV_FACTS_FRAMEWORK makes the kit side also emit its framework facts. Our side emits them in
    // every build, so its kernel and framework facts are compared together here.
    const Compiled kit = CompileFacts("kit_framework", KitFlags(stage) + " -DCV_FACTS_FRAMEWORK");
    ASSERT_EQ(kit.Status, 0) << "the framework's headers did not compile:\n" << kit.Output;
    ASSERT_GT(kit.Found.size(), 250u);
    const auto disagreements = Disagreements(kit.Found, ours.Found, "framework+kernel");
    EXPECT_TRUE(disagreements.empty()) << Lines(disagreements);
}

} // namespace
