// The two installation files against the build identities: every section they name exists,
// every string they use is defined, names and versions agree with builds/ and with what the
// loader stub binds, and the two files differ in nothing but the build name.
#include "cvsim/inf.h"

#include "builds/build_identity.h"

#include <acx.h>
#include <ksmedia.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using cvsim::inf::File;

std::string InfPath(int build) {
    return std::string(CV_INF_SOURCE_DIR) + "/" + CvBuildIdentities[build].BuildName + ".inf";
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

std::string Narrow(const char16_t* text) {
    std::string narrow;
    for (; *text != 0; ++text) {
        narrow += static_cast<char>(*text);
    }
    return narrow;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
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
    // An install section's own suffixed sections, read by the installer when present.
    const std::vector<std::string> installSuffixes = {".SERVICES", ".WDF", ".INTERFACES", ".CLASSEXTENSIONS"};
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
    // What the loader stub asks the system for.
    EXPECT_EQ(device->KmdfMajor, static_cast<ULONG>(CV_WDF_MAJOR_VERSION));
    EXPECT_EQ(device->KmdfMinor, static_cast<ULONG>(CV_WDF_MINOR_VERSION));
    EXPECT_EQ(device->AcxMajor, static_cast<ULONG>(CV_ACX_MAJOR_VERSION));
    EXPECT_EQ(device->AcxMinor, static_cast<ULONG>(CV_ACX_MINOR_VERSION));
}

TEST_P(InstallationFile, EachCircuitRegistersTheInterfacesItsEndpointNeeds) {
    std::string error;
    auto device = cvsim::inf::ResolveDevice(Inf, "Root\\" + Build(), &error);
    ASSERT_TRUE(device.has_value()) << error;
    const std::string render = Narrow(Identity().RenderCircuitName);
    const std::string capture = Narrow(Identity().CaptureCircuitName);
    const std::string audio = GuidText(KSCATEGORY_AUDIO);
    // The platform's published interface classes for render, capture and real-time streaming.
    const std::string renderCategory = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
    const std::string captureCategory = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
    const std::string realtime = "{EB115FFC-10C8-4964-831D-6DCB02E6F23F}";
    std::set<std::pair<std::string, std::string>> expected = {
        {audio, render},  {renderCategory, render},   {realtime, render},
        {audio, capture}, {captureCategory, capture}, {realtime, capture}};
    std::set<std::pair<std::string, std::string>> actual;
    for (const cvsim::inf::InterfaceRegistration& registration : device->Interfaces) {
        actual.insert({Upper(registration.Category), registration.ReferenceString});
    }
    EXPECT_EQ(actual, expected);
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
