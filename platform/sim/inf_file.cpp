// Reading installation files and resolving a hardware id to what it installs.
#include "cvsim/inf.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace cvsim::inf {
namespace {

// Skips leading and trailing characters that isspace accepts, casting each to unsigned char first
// so that bytes above 0x7F are valid input to isspace. Input that is all whitespace gives an empty
// string. This also drops the '\r' that CRLF files leave at each line's end.
std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// The position of the first ch outside double quotes, or npos.
size_t FindUnquoted(std::string_view text, char ch) {
    // Every quote character flips the state, so a second quote closes the first. For example, in
    // `a="x;y";c` the search for ';' skips index 4 and returns 7.
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ch && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool QuotesBalanced(std::string_view text) {
    // Counts every quote, so even a quote pair whose contents are unbalanced passes. Only an odd
    // total fails.
    return std::count(text.begin(), text.end(), '"') % 2 == 0;
}

std::string Unquote(std::string value) {
    // Strips exactly one surrounding pair and keeps any inner quotes. A lone `"` has size 1 and is
    // returned unchanged.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::vector<std::string> SplitValues(std::string_view text) {
    // Always yields at least one value. Empty text gives one empty string, and a trailing comma
    // adds an empty last value. For example, `a, "b,c"` gives "a" and "b,c". Because of this,
    // every parsed Line has a non-empty Values.
    std::vector<std::string> values;
    while (true) {
        size_t comma = FindUnquoted(text, ',');
        values.push_back(Unquote(Trim(text.substr(0, comma))));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return values;
}

bool AllDigits(std::string_view text) {
    // Empty text is rejected, and so are signs and spaces. This keeps the from_chars calls in
    // ParseVersion on pure digit runs.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1.31" -> 1, 31.
bool ParseVersion(std::string_view text, ULONG* major, ULONG* minor) {
    // Splits at the first dot only. "1.2.3" therefore fails, because "2.3" is not all digits. "1."
    // and ".5" fail on an empty side.
    size_t dot = text.find('.');
    if (dot == std::string_view::npos || !AllDigits(text.substr(0, dot)) ||
        !AllDigits(text.substr(dot + 1))) {
        return false;
    }
    std::from_chars(text.data(), text.data() + dot, *major);
    std::from_chars(text.data() + dot + 1, text.data() + text.size(), *minor);
    return true;
}

// "0x00000002" or "2".
std::optional<ULONG> ParseNumber(std::string_view text) {
    int base = 10;
    // "0x" needs at least one digit after it to count as hex. For "0x" alone, base 10 parses the
    // "0", stops at 'x', fails the whole-text check and yields nullopt.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    ULONG value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed. Surrounding spaces, a trailing suffix and out-of-range
    // values all give nullopt, and so does empty text (invalid_argument).
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // Case-insensitive, so "ntAMD64.10.0" also matches the prefix "NTamd64".
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

constexpr ULONG AssociatedService = 0x2; // AddService flag: the device's function driver

} // namespace

bool SameName(std::string_view a, std::string_view b) {
    // Lengths must match first, since std::equal only walks a's length. Characters are compared
    // after tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<File> File::Parse(std::string_view text, std::string* error) {
    // Sections are kept in file order, and each key or value line joins the most recent header. A
    // duplicate header makes a second section, but Find only ever returns the first. On failure
    // *error is written, so it must not be null.
    File file;
    std::istringstream lines{std::string(text)};
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        ++number;
        std::string_view line = raw;
        // The check covers only the text before the first unquoted ';', so quotes inside a comment
        // are ignored. An unclosed quote hides any later ';', so the whole line is counted and the
        // total comes out odd.
        if (!QuotesBalanced(line.substr(0, FindUnquoted(line, ';')))) {
            *error = "line " + std::to_string(number) + ": unclosed quote";
            return std::nullopt;
        }
        std::string content = Trim(line.substr(0, FindUnquoted(line, ';')));
        if (content.empty()) {
            continue;
        }
        if (content.front() == '[') {
            // A lone "[" fails here because its last character is '[' as well. "[]" is accepted
            // and gives a section with an empty name.
            if (content.back() != ']') {
                *error = "line " + std::to_string(number) + ": unclosed section header";
                return std::nullopt;
            }
            file.sections_.push_back(Section{Trim(content.substr(1, content.size() - 2)), number, {}});
            continue;
        }
        if (file.sections_.empty()) {
            *error = "line " + std::to_string(number) + ": outside any section";
            return std::nullopt;
        }
        Line parsed;
        parsed.Number = number;
        // Only the first unquoted '=' splits the line, so a later '=' stays in the values. A line
        // without one keeps an empty Key, and a lookup of the key "" would match it. For example,
        // `CopyFiles = A, @b.sys` gives the key CopyFiles and the values A and @b.sys.
        size_t equals = FindUnquoted(content, '=');
        if (equals == std::string::npos) {
            parsed.Values = SplitValues(content);
        } else {
            parsed.Key = Trim(std::string_view(content).substr(0, equals));
            parsed.Values = SplitValues(std::string_view(content).substr(equals + 1));
        }
        file.sections_.back().Lines.push_back(std::move(parsed));
    }
    return file;
}

std::optional<File> File::Read(const std::string& path, std::string* error) {
    // Binary mode passes '\r' through to Parse, where Trim removes it.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::optional<File> file = Parse(text.str(), error);
    // Parse's message is kept and prefixed with the path.
    if (!file) {
        *error = path + ": " + *error;
    }
    return file;
}

const Section* File::Find(std::string_view name) const {
    // The comparison is case-insensitive, and the first section in file order wins.
    for (const Section& section : sections_) {
        if (SameName(section.Name, name)) {
            return &section;
        }
    }
    return nullptr;
}

std::vector<const Line*> File::Lines(const Section& section, std::string_view key) const {
    // The pointers point into the section's own lines. They stay valid only while this File is
    // alive and unchanged.
    std::vector<const Line*> found;
    for (const Line& line : section.Lines) {
        if (SameName(line.Key, key)) {
            found.push_back(&line);
        }
    }
    return found;
}

std::string File::Expand(std::string_view value, std::vector<std::string>* undefined) const {
    // Each %name% is replaced by the first value of the first matching [Strings] line. Tokens
    // without a definition are copied with their percent signs. For example, "%A%\x" with A = "C:"
    // becomes "C:\x". "%%" and numeric tokens such as %13% are kept but never reported as
    // undefined.
    std::string expanded;
    const Section* strings = Find("Strings");
    while (!value.empty()) {
        size_t open = value.find('%');
        size_t close = open == std::string_view::npos ? open : value.find('%', open + 1);
        // A lone '%' without a closing one, or no '%' at all, copies the rest unchanged.
        if (close == std::string_view::npos) {
            expanded += value;
            break;
        }
        expanded += value.substr(0, open);
        std::string_view name = value.substr(open + 1, close - open - 1);
        std::vector<const Line*> definition;
        if (strings != nullptr && !name.empty()) {
            definition = Lines(*strings, name);
        }
        if (!definition.empty() && !definition.front()->Values.empty()) {
            expanded += definition.front()->Values.front();
        } else {
            if (!name.empty() && !AllDigits(name) && undefined != nullptr) {
                undefined->emplace_back(name);
            }
            expanded += value.substr(open, close - open + 1);
        }
        // Resuming after the closing '%' stops it from being taken as the opener of the next
        // token.
        value.remove_prefix(close + 1);
    }
    return expanded;
}

namespace {

// The x64 models section named by [Manufacturer], if any.
const Section* ModelsSection(const File& file) {
    // The first [Manufacturer] line with a value decides, if it has one value. Otherwise a line is
    // used only if it names an NTamd64 decoration, and lines without one are skipped. For example,
    // `%Mfg% = Models, NTamd64.10.0` looks up "Models.NTamd64.10.0". A single-value line whose
    // section is missing ends the search with null.
    const Section* manufacturer = file.Find("Manufacturer");
    if (manufacturer == nullptr) {
        return nullptr;
    }
    for (const Line& line : manufacturer->Lines) {
        if (line.Values.empty()) {
            continue;
        }
        if (line.Values.size() == 1) {
            return file.Find(line.Values[0]);
        }
        for (size_t i = 1; i < line.Values.size(); ++i) {
            if (StartsWith(line.Values[i], "NTamd64")) {
                return file.Find(line.Values[0] + "." + line.Values[i]);
            }
        }
    }
    return nullptr;
}

struct Resolver {
    // Each step records its message through Error and returns false. Fail returns false so that a
    // caller can write `return Fail(...)`.
    const File& Inf;
    std::string* Error;

    bool Fail(const std::string& text) {
        *Error = text;
        return false;
    }

    const Section* Require(const std::string& name, const std::string& referrer) {
        const Section* section = Inf.Find(name);
        // Only the message is set here, and null is still returned, so every caller must check the
        // result.
        if (section == nullptr) {
            Fail("section [" + name + "] named by " + referrer + " does not exist");
        }
        return section;
    }

    bool DriverFiles(const Section& install, DeviceInstall* device) {
        for (const Line* line : Inf.Lines(install, "CopyFiles")) {
            for (const std::string& value : line->Values) {
                // A value starting with '@' names a file directly, for example "@drv.sys" adds
                // "drv.sys". Any other value names a section, and each of its lines contributes
                // its first value, which always exists.
                if (!value.empty() && value.front() == '@') {
                    device->DriverFiles.push_back(value.substr(1));
                    continue;
                }
                const Section* list = Require(value, "CopyFiles in [" + install.Name + "]");
                if (list == nullptr) {
                    return false;
                }
                for (const Line& file : list->Lines) {
                    device->DriverFiles.push_back(file.Values.front());
                }
            }
        }
        return true;
    }

    bool Service(const Section& install, DeviceInstall* device) {
        // The first AddService line with flag 0x2 wins, and lines without the flag are skipped. A
        // malformed line, with fewer than three values or unparsable flags, fails even if a valid
        // line follows it. For example, "0x00000002" gives flags 2, and 2 & 2 is non-zero.
        const Section* services = Require(install.Name + ".Services", "[" + install.Name + "]");
        if (services == nullptr) {
            return false;
        }
        for (const Line* line : Inf.Lines(*services, "AddService")) {
            std::optional<ULONG> flags =
                line->Values.size() >= 3 ? ParseNumber(line->Values[1]) : std::nullopt;
            if (!flags) {
                return Fail("AddService on line " + std::to_string(line->Number) +
                            " needs name, flags, section");
            }
            if ((*flags & AssociatedService) == 0) {
                continue;
            }
            const Section* service = Require(line->Values[2], "AddService " + line->Values[0]);
            if (service == nullptr) {
                return false;
            }
            std::vector<const Line*> binary = Inf.Lines(*service, "ServiceBinary");
            if (binary.empty() || binary.front()->Values.empty()) {
                return Fail("[" + service->Name + "] has no ServiceBinary");
            }
            device->ServiceName = line->Values[0];
            // The binary path goes through Expand, so %...% tokens from [Strings] are resolved.
            // Undefined ones stay as written.
            device->ServiceBinary = Inf.Expand(binary.front()->Values.front());
            return true;
        }
        return Fail("[" + services->Name + "] adds no function driver service (flag 0x2)");
    }

    bool Frameworks(const Section& install, DeviceInstall* device) {
        // Frameworks must run after Service, because it compares against the ServiceName that
        // Service records.
        const Section* wdf = Require(install.Name + ".Wdf", "[" + install.Name + "]");
        if (wdf == nullptr) {
            return false;
        }
        std::vector<const Line*> kmdf = Inf.Lines(*wdf, "KmdfService");
        // The line must have exactly two values: the service and a section.
        if (kmdf.empty() || kmdf.front()->Values.size() != 2) {
            return Fail("[" + wdf->Name + "] needs KmdfService = service, section");
        }
        if (!SameName(kmdf.front()->Values[0], device->ServiceName)) {
            return Fail("KmdfService names " + kmdf.front()->Values[0] + ", the driver service is " +
                        device->ServiceName);
        }
        const Section* kmdfSection = Require(kmdf.front()->Values[1], "KmdfService");
        if (kmdfSection == nullptr) {
            return false;
        }
        std::vector<const Line*> version = Inf.Lines(*kmdfSection, "KmdfLibraryVersion");
        if (version.empty() ||
            !ParseVersion(version.front()->Values.front(), &device->KmdfMajor, &device->KmdfMinor)) {
            return Fail("[" + kmdfSection->Name + "] needs KmdfLibraryVersion = major.minor");
        }
        return true;
    }

    bool Interfaces(const Section& install, DeviceInstall* device) {
        // A missing .Interfaces section is not an error, and the device simply gets no interfaces.
        const Section* interfaces = Inf.Find(install.Name + ".Interfaces");
        if (interfaces == nullptr) {
            return true;
        }
        for (const Line* line : Inf.Lines(*interfaces, "AddInterface")) {
            if (line->Values.size() < 3) {
                return Fail("AddInterface on line " + std::to_string(line->Number) +
                            " needs class, reference, section");
            }
            if (Require(line->Values[2], "AddInterface") == nullptr) {
                return false;
            }
            // The class and reference are expanded, while the section name is stored as written
            // after Require has confirmed it exists.
            device->Interfaces.push_back(
                {Inf.Expand(line->Values[0]), Inf.Expand(line->Values[1]), line->Values[2]});
        }
        return true;
    }
};

} // namespace

std::vector<std::string> HardwareIds(const File& file) {
    // Collects the second value of every model line with at least two values. Duplicates are kept,
    // and the result is empty when no models section is found.
    std::vector<std::string> ids;
    if (const Section* models = ModelsSection(file)) {
        for (const Line& line : models->Lines) {
            if (line.Values.size() >= 2) {
                ids.push_back(line.Values[1]);
            }
        }
    }
    return ids;
}

std::optional<DeviceInstall> ResolveDevice(const File& file, std::string_view hardwareId,
                                           std::string* error) {
    const Section* models = ModelsSection(file);
    if (models == nullptr) {
        *error = "no x64 models section";
        return std::nullopt;
    }
    const Line* model = nullptr;
    for (const Line& line : models->Lines) {
        // The first case-insensitive match wins. The id is then stored as the file spells it, not
        // as the caller spelled it.
        if (line.Values.size() >= 2 && SameName(line.Values[1], hardwareId)) {
            model = &line;
            break;
        }
    }
    if (model == nullptr) {
        *error = "no model for hardware id " + std::string(hardwareId);
        return std::nullopt;
    }
    DeviceInstall device;
    device.HardwareId = model->Values[1];
    const Section* install = nullptr;
    for (const char* decoration : {".NTamd64", ".NT", ""}) {
        // The decorations are tried in order ".NTamd64", ".NT", then the plain name. Once one is
        // found, the later lookups are skipped. For example, model "Dev" tries "Dev.NTamd64"
        // first.
        install = install != nullptr ? install : file.Find(model->Values[0] + decoration);
    }
    if (install == nullptr) {
        *error = "no install section for " + model->Values[0];
        return std::nullopt;
    }
    device.InstallSection = install->Name;
    Resolver resolver{file, error};
    // The || chain stops at the first failing step, whose message is already in *error. The order
    // is required because Frameworks reads the ServiceName that Service sets.
    if (!resolver.DriverFiles(*install, &device) || !resolver.Service(*install, &device) ||
        !resolver.Frameworks(*install, &device) || !resolver.Interfaces(*install, &device)) {
        return std::nullopt;
    }
    // When there is no separator, npos + 1 wraps to 0 and the whole path is used. For example,
    // "%13%\drv.sys" gives "drv.sys", which is then matched case-insensitively against the copied
    // files.
    std::string binaryName = device.ServiceBinary.substr(device.ServiceBinary.find_last_of("\\/") + 1);
    if (std::none_of(device.DriverFiles.begin(), device.DriverFiles.end(),
                     [&](const std::string& name) { return SameName(name, binaryName); })) {
        *error = "service binary " + binaryName + " is not among the files the device copies";
        return std::nullopt;
    }
    return device;
}

} // namespace cvsim::inf
