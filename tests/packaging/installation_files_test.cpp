// The two installation files against the build identities and the platform's installation-file
// reference: every section they name exists and is one the platform defines, every directive is
// one the platform defines for its section, every string they use is defined, names and versions
// agree with builds/ and with what the loader stub binds, the packaged files carry a stamped
// DriverVer, and the two files differ in nothing but the build name.
#include "cvsim/inf.h"

#include "builds/build_identity.h"

#include <acx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using cvsim::inf::File;

std::string InfPath(int build) {
    return std::string(CV_INF_SOURCE_DIR) + "/" + CvBuildIdentities[build].BuildName + ".inf";
}

std::string PackagedInfPath(int build) {
    return std::string(build == 0 ? CV_PACKAGE_A_DIR : CV_PACKAGE_B_DIR) + "/" +
           CvBuildIdentities[build].BuildName + ".inf";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

File ReadInf(int build) {
    std::string error;
    std::optional<File> file = File::Read(InfPath(build), &error);
    EXPECT_TRUE(file.has_value()) << error;
    return file.value_or(File{});
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string Value(const File& file, const std::string& section, const std::string& key) {
    const cvsim::inf::Section* found = file.Find(section);
    if (found == nullptr || file.Lines(*found, key).empty()) {
        return "<missing>";
    }
    return file.Expand(file.Lines(*found, key).front()->Values.front());
}

class InstallationFile : public testing::TestWithParam<int> {
protected:
    const CV_BUILD_IDENTITY& Identity() const { return CvBuildIdentities[GetParam()]; }
    std::string Build() const { return Identity().BuildName; }
    File Inf = ReadInf(GetParam());
};

INSTANTIATE_TEST_SUITE_P(Builds, InstallationFile, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return CvBuildIdentities[info.param].BuildName;
                         });

TEST_P(InstallationFile, EverySectionItNamesExistsAndEverySectionIsNamed) {
    // Sections the installer reads by their own name, and the suffixes it adds to an install section.
    std::set<std::string> named = {"VERSION",          "STRINGS",          "MANUFACTURER",
                                   "SOURCEDISKSNAMES", "SOURCEDISKSFILES", "DESTINATIONDIRS"};
    // An install section's own suffixed sections that the platform defines, read when present
    // (DDInstall.Services, DDInstall.Wdf, DDInstall.Interfaces).
    const std::vector<std::string> installSuffixes = {".SERVICES", ".WDF", ".INTERFACES"};
    std::set<std::string> optional;
    // Directive -> which of its values names a section (-1: all of them).
    const std::vector<std::pair<std::string, int>> references = {{"CopyFiles", -1}, {"AddReg", -1},
                                                                 {"DelReg", -1},    {"AddInterface", 2},
                                                                 {"AddService", 2}, {"KmdfService", 1}};
    for (const cvsim::inf::Line& line : Inf.Find("Manufacturer")->Lines) {
        for (size_t i = 1; i < line.Values.size(); ++i) {
            named.insert(Upper(line.Values[0] + "." + line.Values[i]));
        }
    }
    for (const cvsim::inf::Section& section : Inf.Sections()) {
        for (const cvsim::inf::Line& line : section.Lines) {
            for (const auto& [directive, index] : references) {
                if (!cvsim::inf::SameName(line.Key, directive)) {
                    continue;
                }
                for (size_t i = 0; i < line.Values.size(); ++i) {
                    if (index < 0 || static_cast<size_t>(index) == i) {
                        named.insert(Upper(line.Values[i]));
                    }
                }
            }
        }
    }
    for (const std::string& id : cvsim::inf::HardwareIds(Inf)) {
        std::string error;
        auto device = cvsim::inf::ResolveDevice(Inf, id, &error);
        ASSERT_TRUE(device.has_value()) << error;
        named.insert(Upper(device->InstallSection));
        for (const std::string& suffix : installSuffixes) {
            optional.insert(Upper(device->InstallSection) + suffix);
        }
    }
    std::set<std::string> present;
    for (const cvsim::inf::Section& section : Inf.Sections()) {
        EXPECT_TRUE(present.insert(Upper(section.Name)).second) << "[" << section.Name << "] appears twice";
        EXPECT_TRUE(named.count(Upper(section.Name)) || optional.count(Upper(section.Name)))
            << "[" << section.Name << "] is named by nothing";
    }
    for (const std::string& name : named) {
        EXPECT_TRUE(present.count(name)) << "[" << name << "] is named but does not exist";
    }
}

TEST_P(InstallationFile, EveryStringItUsesIsDefined) {
    std::vector<std::string> undefined;
    for (const cvsim::inf::Section& section : Inf.Sections()) {
        for (const cvsim::inf::Line& line : section.Lines) {
            Inf.Expand(line.Key, &undefined);
            for (const std::string& value : line.Values) {
                Inf.Expand(value, &undefined);
            }
        }
    }
    EXPECT_TRUE(undefined.empty()) << testing::PrintToString(undefined);
}

TEST_P(InstallationFile, NamesAndVersionsAgreeWithTheBuild) {
    EXPECT_EQ(Value(Inf, "Version", "Signature"), "$WINDOWS NT$");
    EXPECT_EQ(Value(Inf, "Version", "Class"), "MEDIA");
    // The platform's published class GUID of media devices.
    EXPECT_EQ(Upper(Value(Inf, "Version", "ClassGuid")), "{4D36E96C-E325-11CE-BFC1-08002BE10318}");
    EXPECT_EQ(Value(Inf, "Version", "CatalogFile"), Build() + ".cat");
    EXPECT_EQ(Value(Inf, "SourceDisksFiles", Build() + ".sys"), "1");

    std::vector<std::string> ids = cvsim::inf::HardwareIds(Inf);
    ASSERT_EQ(ids, std::vector<std::string>{"Root\\" + Build()});
    std::string error;
    std::optional<cvsim::inf::DeviceInstall> device = cvsim::inf::ResolveDevice(Inf, ids[0], &error);
    ASSERT_TRUE(device.has_value()) << error;
    EXPECT_EQ(device->ServiceName, Build());
    EXPECT_EQ(device->ServiceBinary, "%13%\\" + Build() + ".sys");
    EXPECT_EQ(device->DriverFiles, std::vector<std::string>{Build() + ".sys"});
    // What the loader stub asks the system for. The audio class extension's version is no
    // installation directive: the project sets it and its stub library binds it.
    EXPECT_EQ(device->KmdfMajor, static_cast<ULONG>(CV_WDF_MAJOR_VERSION));
    EXPECT_EQ(device->KmdfMinor, static_cast<ULONG>(CV_WDF_MINOR_VERSION));
    // x64 from build 19041 (Windows 10, version 2004): the first release with ACX 1.1.
    const cvsim::inf::Section* manufacturer = Inf.Find("Manufacturer");
    ASSERT_NE(manufacturer, nullptr);
    ASSERT_EQ(manufacturer->Lines.size(), 1u);
    EXPECT_EQ(manufacturer->Lines[0].Values,
              (std::vector<std::string>{"CorvaneLine", "NTamd64.10.0...19041"}));
}

// The audio class extension registers a circuit's device interfaces itself when the circuit is
// created; the file adds none.
TEST_P(InstallationFile, AddsNoInterfacesOfItsOwn) {
    std::string error;
    auto device = cvsim::inf::ResolveDevice(Inf, "Root\\" + Build(), &error);
    ASSERT_TRUE(device.has_value()) << error;
    EXPECT_TRUE(device->Interfaces.empty());
}

// Directives by the kind of section that holds them, as the platform's installation-file pages
// define them (Version, DDInstall, DDInstall.Services with AddService's service-install section,
// DDInstall.Wdf with its wdf-service-install section, and the file lists, which have no keys).
TEST_P(InstallationFile, EveryDirectiveIsOneThePlatformDefinesForItsSection) {
    std::string error;
    auto device = cvsim::inf::ResolveDevice(Inf, "Root\\" + Build(), &error);
    ASSERT_TRUE(device.has_value()) << error;
    const std::string install = device->InstallSection;
    const std::map<std::string, std::set<std::string>> allowed = {
        {"VERSION",
         {"SIGNATURE", "CLASS", "CLASSGUID", "PROVIDER", "CATALOGFILE", "DRIVERVER", "PNPLOCKDOWN"}},
        {"DESTINATIONDIRS", {"DEFAULTDESTDIR"}},
        {Upper(install), {"INCLUDE", "NEEDS", "COPYFILES", "ADDREG", "DELREG", "ADDPROPERTY"}},
        {Upper(install) + ".SERVICES", {"ADDSERVICE"}},
        {Upper(Build()) + "_SERVICE",
         {"DISPLAYNAME", "SERVICETYPE", "STARTTYPE", "ERRORCONTROL", "SERVICEBINARY"}},
        {Upper(install) + ".WDF", {"KMDFSERVICE"}},
        {Upper(Build()) + "_WDF", {"KMDFLIBRARYVERSION"}},
    };
    for (const cvsim::inf::Section& section : Inf.Sections()) {
        auto kind = allowed.find(Upper(section.Name));
        for (const cvsim::inf::Line& line : section.Lines) {
            if (kind == allowed.end()) {
                // Strings, the disk and file lists and the models: names of their own, no directives.
                continue;
            }
            EXPECT_TRUE(kind->second.count(Upper(line.Key)))
                << line.Key << " in [" << section.Name << "] is no directive of that section";
        }
    }
}

// The source file leaves DriverVer to the build; the packaged file has it stamped with the build
// date and the project's version, in the platform's mm/dd/yyyy,w.x.y.z form.
TEST_P(InstallationFile, ThePackagedFileCarriesAStampedDriverVer) {
    EXPECT_EQ(Value(Inf, "Version", "DriverVer"), "");
    std::string error;
    std::optional<File> packaged = File::Read(PackagedInfPath(GetParam()), &error);
    ASSERT_TRUE(packaged.has_value()) << error;
    const cvsim::inf::Section* version = packaged->Find("Version");
    ASSERT_NE(version, nullptr);
    std::vector<const cvsim::inf::Line*> driverVer = packaged->Lines(*version, "DriverVer");
    ASSERT_EQ(driverVer.size(), 1u);
    std::string stamped;
    for (const std::string& value : driverVer.front()->Values) {
        stamped += (stamped.empty() ? "" : ",") + value;
    }
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(stamped, parts, std::regex(R"((\d\d)/(\d\d)/(\d{4}),(\d+\.\d+\.\d+\.\d+))")))
        << stamped;
    const int month = std::stoi(parts[1]);
    const int day = std::stoi(parts[2]);
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << stamped;
    EXPECT_GE(std::stoi(parts[3]), 2026) << stamped;
    EXPECT_EQ(parts[4].str(), CV_DRIVER_VERSION);
    // Apart from DriverVer the packaged file is the source file.
    for (const cvsim::inf::Section& section : Inf.Sections()) {
        const cvsim::inf::Section* copy = packaged->Find(section.Name);
        ASSERT_NE(copy, nullptr) << section.Name;
        ASSERT_EQ(copy->Lines.size(), section.Lines.size()) << section.Name;
        for (size_t i = 0; i < section.Lines.size(); ++i) {
            if (!cvsim::inf::SameName(section.Lines[i].Key, "DriverVer")) {
                EXPECT_EQ(copy->Lines[i].Values, section.Lines[i].Values) << section.Name << " line " << i;
            }
        }
    }
}

TEST(InstallationFiles, DifferOnlyInTheBuildName) {
    const std::string a = ReadText(InfPath(0));
    const std::string b = ReadText(InfPath(1));
    const std::string nameA = CvBuildIdentities[0].BuildName;
    const std::string nameB = CvBuildIdentities[1].BuildName;
    ASSERT_EQ(a.find(nameB), std::string::npos);
    ASSERT_EQ(b.find(nameA), std::string::npos);
    std::string renamed = a;
    size_t uses = 0;
    for (size_t at = renamed.find(nameA); at != std::string::npos;
         at = renamed.find(nameA, at + nameB.size())) {
        renamed.replace(at, nameA.size(), nameB);
        ++uses;
    }
    EXPECT_GT(uses, 10u);
    std::istringstream renamedLines(renamed);
    std::istringstream otherLines(b);
    for (int line = 1;; ++line) {
        std::string left;
        std::string right;
        bool moreLeft = static_cast<bool>(std::getline(renamedLines, left));
        bool moreRight = static_cast<bool>(std::getline(otherLines, right));
        if (!moreLeft && !moreRight) {
            break;
        }
        ASSERT_EQ(left, right) << "line " << line << " differs by more than the build name";
    }
}

} // namespace
