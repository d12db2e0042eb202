// Installation files as the simulated PnP manager reads them: sections of "key = values" lines
// (or bare value lists), ';' comments, %name% replaced from [Strings]. Section names, keys and
// string names compare without regard to case, as the platform's installer compares them.
//
// A driver package here is a folder that holds the installation file and the driver file it
// names, as on the platform; the loader installs a device from it by hardware id.
#pragma once

#include <ntddk.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvsim::inf {

struct Line {
    int Number = 0;                  // 1-based line in the file
    std::string Key;                 // empty for a bare value list (file lists, registry lines)
    std::vector<std::string> Values; // comma-separated, trimmed, quotes removed, strings not expanded
};

struct Section {
    std::string Name;
    int Number = 0; // line of the header
    std::vector<Line> Lines;
};

class File {
public:
    // On a syntax error (a line outside any section, an unclosed header or quote) returns nothing
    // and says where in *error.
    static std::optional<File> Parse(std::string_view text, std::string* error);
    static std::optional<File> Read(const std::string& path, std::string* error);

    const std::vector<Section>& Sections() const { return sections_; }
    const Section* Find(std::string_view name) const;
    // The values of every line with this key in the section, in order.
    std::vector<const Line*> Lines(const Section& section, std::string_view key) const;
    // Replaces each %name% with its [Strings] value; %number% (a directory id) and %% stay as they
    // are. Names without a definition are appended to *undefined when given.
    std::string Expand(std::string_view value, std::vector<std::string>* undefined = nullptr) const;

private:
    std::vector<Section> sections_;
};

bool SameName(std::string_view a, std::string_view b);

struct InterfaceRegistration {
    std::string Category; // the interface class GUID, as written ({...})
    std::string ReferenceString;
    std::string InstallSection;
};

// Everything one hardware id installs, resolved through the file's sections.
struct DeviceInstall {
    std::string HardwareId;
    std::string InstallSection; // the DDInstall section chosen for x64
    std::vector<std::string> DriverFiles;
    std::string ServiceName; // the function driver's service (AddService flag 0x2)
    std::string ServiceBinary;
    ULONG KmdfMajor = 0;
    ULONG KmdfMinor = 0;
    std::vector<InterfaceRegistration> Interfaces;
};

// Hardware ids of the x64 models section, in file order.
std::vector<std::string> HardwareIds(const File& file);

// Resolves a hardware id (compared without regard to case) to what it installs. Every section on
// the way must exist and every value must parse; otherwise returns nothing and says why.
std::optional<DeviceInstall> ResolveDevice(const File& file, std::string_view hardwareId, std::string* error);

} // namespace cvsim::inf
