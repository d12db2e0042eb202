// The simulated PnP manager installing devices from the driver packages the build lays out: by
// hardware id, through the installation file, with the framework versions it declares.
#include "audiostack/cable_driver.h"
#include "cvsim/inf.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Index 0 picks the A package folder and every other index the B folder; the tests here pass only
// 0 and 1.
std::string PackageDir(int build) {
    return build == 0 ? CV_PACKAGE_A_DIR : CV_PACKAGE_B_DIR;
}

std::string BuildName(int build) {
    return CvBuildIdentities[build].BuildName;
}

// The installation file the build lays out in its package folder, named after the build, e.g.
// <package dir>/<build name>.inf.
std::string PackageInf(int build) {
    return PackageDir(build) + "/" + BuildName(build) + ".inf";
}

// Reads the whole file in binary mode so line endings reach Replace unchanged; a path that cannot
// be opened yields an empty string rather than an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A package folder of its own for one test: the build's driver file and an installation file
// the test may have changed.
class ScratchPackage {
public:
    // Must run inside a test body, since the folder name uses current_test_info. The test name and
    // process id keep concurrent test processes apart, and remove_all clears whatever an earlier
    // run with the same name and id left behind.
    ScratchPackage() {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        Dir = fs::temp_directory_path() /
              ("cv_package_" + std::string(test->name()) + "_" + std::to_string(::getpid()));
        fs::remove_all(Dir);
        fs::create_directories(Dir);
    }
    ~ScratchPackage() {
        std::error_code ignored;
        fs::remove_all(Dir, ignored);
    }
    // Copies only the driver file; with default copy options copy_file throws if the file is
    // already there, so call it at most once per build and folder.
    void AddDriverFile(int build) {
        fs::copy_file(PackageDir(build) + "/" + BuildName(build) + ".sys", Dir / (BuildName(build) + ".sys"));
    }
    // Always writes Cable.inf, overwriting earlier text, in the same folder as the driver file
    // copied by AddDriverFile; the returned path is what Install receives.
    std::string WriteInf(const std::string& text) {
        std::string path = (Dir / "Cable.inf").string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path Dir;
};

// Changes only the first occurrence of from. A missing from is a non-fatal failure naming the
// text, and the text comes back unchanged, so the case still runs against the original file.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Both builds share one System: each install must yield a module with its own build name and pool
// tag, and after both start every recorded binding must have succeeded.
TEST(DeviceInstall, BothBuildsInstallSideBySideByHardwareId) {
    cvsim::System system;
    std::unique_ptr<cvhost::CableDriver> cables[2];
    for (int build = 0; build < 2; ++build) {
        ASSERT_EQ(cvhost::CableDriver::Install(system, PackageInf(build), "Root\\" + BuildName(build), {},
                                               &cables[build]),
                  STATUS_SUCCESS);
        EXPECT_EQ(system.ModuleName(cables[build]->Module()), BuildName(build));
        EXPECT_EQ(system.DriverPoolTag(cables[build]->Module()), CvBuildIdentities[build].DriverPoolTag);
    }
    for (auto& cable : cables) {
        EXPECT_EQ(cable->Start(), STATUS_SUCCESS);
    }
    // Two framework libraries, KmdfLibrary and Acx, bound by each of the two modules give the
    // expected count of 4; a missing or extra bind changes it.
    size_t boundFrameworks = 0;
    for (const cvsim::BindRecord& binding : system.Bindings()) {
        EXPECT_EQ(binding.Status, STATUS_SUCCESS) << binding.Library;
        if (binding.Library == "KmdfLibrary" || binding.Library == "Acx") {
            ++boundFrameworks;
        }
    }
    EXPECT_EQ(boundFrameworks, 4u);
}

TEST(DeviceInstall, HardwareIdsCompareWithoutCase) {
    cvsim::System system;
    cvsim::ModuleHandle module = nullptr;
    // The test expects this id to match build 1's file apart from letter case; a non-null module
    // shows the comparison ignores case.
    EXPECT_EQ(system.Install(PackageInf(1), "ROOT\\corvanelineb", {}, &module), STATUS_SUCCESS);
    EXPECT_NE(module, nullptr);
}

TEST(DeviceInstall, AnIdTheFileDoesNotNameInstallsNothing) {
    cvsim::System system;
    cvsim::ModuleHandle module = nullptr;
    // The other build's id: each file names only its own device.
    EXPECT_EQ(system.Install(PackageInf(0), "Root\\" + BuildName(1), {}, &module), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(module, nullptr);
    // The refusal comes before anything is loaded or bound, so the System stays as it was.
    EXPECT_TRUE(system.Modules().empty());
    EXPECT_TRUE(system.Bindings().empty());
}

TEST(DeviceInstall, LoadingADriverFileGoesThroughTheFileBesideIt) {
    cvsim::System system;
    cvsim::ModuleHandle module = nullptr;
    ASSERT_EQ(system.Load(PackageDir(0) + "/" + BuildName(0) + ".sys", {}, &module), STATUS_SUCCESS);
    EXPECT_EQ(system.ModuleName(module), BuildName(0));

    ScratchPackage alone;
    alone.AddDriverFile(0);
    cvsim::ModuleHandle orphan = nullptr;
    // The same driver file copied alone into a scratch folder has no installation file next to it
    // and is refused.
    EXPECT_EQ(system.Load((alone.Dir / (BuildName(0) + ".sys")).string(), {}, &orphan), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(orphan, nullptr);
    // Only the first module remains: the refused load adds nothing to the same System.
    EXPECT_EQ(system.Modules().size(), 1u);
}

// A file that declares other framework versions than the module's stub asks for is stale: the
// module must not load, and nothing of it may stay behind.
TEST(DeviceInstall, AStaleFrameworkVersionRefusesTheBind) {
    struct Case {
        const char* Name;
        std::string From;
        std::string To;
        const char* RefusedLibrary;
    };
    // Every case moves the version away from 1.31 in a different way, so only an exact match may
    // bind; each names KmdfLibrary as the library whose bind must fail.
    const Case cases[] = {
        {"older framework", "KmdfLibraryVersion = 1.31", "KmdfLibraryVersion = 1.29", "KmdfLibrary"},
        {"newer framework", "KmdfLibraryVersion = 1.31", "KmdfLibraryVersion = 1.33", "KmdfLibrary"},
        {"other major", "KmdfLibraryVersion = 1.31", "KmdfLibraryVersion = 2.31", "KmdfLibrary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchPackage package;
        package.AddDriverFile(0);
        std::string inf = package.WriteInf(Replace(ReadText(PackageInf(0)), c.From, c.To));
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        EXPECT_EQ(system.Install(inf, "Root\\" + BuildName(0), {}, &module), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(module, nullptr);
        EXPECT_TRUE(system.Modules().empty());
        bool refused = false;
        for (const cvsim::BindRecord& binding : system.Bindings()) {
            // At least one bind of the named library must have failed; any other binding must have
            // failed or been unbound afterwards, so nothing bound before the refusal stays
            // attached.
            refused = refused || (binding.Library == c.RefusedLibrary && binding.Status < 0);
            EXPECT_TRUE(binding.Status < 0 || binding.Unbound) << binding.Library << " left bound";
        }
        EXPECT_TRUE(refused);
    }
}

TEST(DeviceInstall, AFileWithABrokenChainInstallsNothing) {
    struct Case {
        const char* Name;
        std::string From;
        std::string To;
    };
    const std::string build = BuildName(0);
    // Each case breaks one link from the models to the files, service and framework settings the
    // install needs; unlike a stale version, none of these gets as far as a bind.
    const Case cases[] = {
        {"copy list missing", "[" + build + "_Files]", "[" + build + "_Other]"},
        {"service section missing", "[" + build + "_Service]", "[" + build + "_Other]"},
        {"no function driver", "AddService = " + build + ", 0x00000002",
         "AddService = " + build + ", 0x00000000"},
        {"binary not copied", "ServiceBinary = %13%\\" + build + ".sys", "ServiceBinary = %13%\\Other.sys"},
        {"framework section missing", "[" + build + "_Wdf]", "[" + build + "_Other]"},
        {"framework service differs", "KmdfService = " + build + ",", "KmdfService = Other,"},
        {"framework version unreadable", "KmdfLibraryVersion = 1.31", "KmdfLibraryVersion = 131"},
        {"no x64 models", "NTamd64.10.0...19041\n", "NTarm64.10.0...19041\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchPackage package;
        package.AddDriverFile(0);
        std::string inf = package.WriteInf(Replace(ReadText(PackageInf(0)), c.From, c.To));
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        EXPECT_EQ(system.Install(inf, "Root\\" + build, {}, &module), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(module, nullptr);
        EXPECT_TRUE(system.Bindings().empty()); // refused before the module was opened
    }
}

// Errors carry the one-based number of the offending line and must match the expected text
// exactly.
TEST(InfSyntax, MalformedLinesAreRefusedWithTheirLineNumber) {
    struct Case {
        const char* Text;
        const char* Error;
    };
    const Case cases[] = {
        {"Key = value\n", "line 1: outside any section"},
        {"[Version]\n[Strings\n", "line 2: unclosed section header"},
        {"[Strings]\nName = \"open\n", "line 2: unclosed quote"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(cvsim::inf::File::Parse(c.Text, &error).has_value()) << c.Text;
        EXPECT_EQ(error, c.Error);
    }
}

TEST(InfSyntax, CommentsQuotesAndStringsReadAsTheInstallerReadsThem) {
    std::string error;
    auto file = cvsim::inf::File::Parse("; leading comment\n"
                                        "[strings]\n"
                                        "Greeting = \"a; b, c\" ; trailing comment\n"
                                        "[Data]\n"
                                        "HKR,,Name,,%GREETING%, %13%\\x, %missing%\n",
                                        &error);
    ASSERT_TRUE(file.has_value()) << error;
    // Section names compare without case: [Data] is found as DATA, and the string Greeting from
    // [strings] is found by %GREETING%.
    const cvsim::inf::Section* data = file->Find("DATA");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->Lines.size(), 1u);
    // A line without an equals sign has an empty key and all its comma-separated fields as values,
    // empty fields kept and surrounding blanks trimmed.
    EXPECT_EQ(data->Lines[0].Key, "");
    EXPECT_EQ(data->Lines[0].Values,
              (std::vector<std::string>{"HKR", "", "Name", "", "%GREETING%", "%13%\\x", "%missing%"}));
    std::vector<std::string> undefined;
    // Quotes shield ';' and ',' from the comment and field rules. %13% comes back unchanged and
    // unreported, while %missing% comes back unchanged and its bare name is added to undefined.
    EXPECT_EQ(file->Expand(data->Lines[0].Values[4], &undefined), "a; b, c");
    EXPECT_EQ(file->Expand(data->Lines[0].Values[5], &undefined), "%13%\\x");
    EXPECT_EQ(file->Expand(data->Lines[0].Values[6], &undefined), "%missing%");
    EXPECT_EQ(undefined, std::vector<std::string>{"missing"});
}

} // namespace
