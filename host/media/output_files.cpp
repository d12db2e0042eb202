/*
 * Enforces the header's output rules. CheckOutputs compares every output with the input and with
 * earlier outputs by file identity, then refuses existing files unless overwriting was allowed.
 * Because collisions are checked before existence, -y never lets an output be the input. Writes go
 * to a hidden temporary name beside the target that carries the process id; RenameIntoPlace then
 * moves it over the target, or deletes it if the move fails. LeftoverTemporaries later finds such
 * names whose process is gone.
 */
#include "media/output_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace cvmedia {

namespace {

namespace fs = std::filesystem;

// Shared by TemporaryPathFor and LeftoverTemporaries; changing it hides the temporaries that
// earlier runs left behind.
constexpr const char* TemporaryMarker = ".corvane-partial-";

// Where a file is: its device and inode when it exists (so that links to one file compare equal),
// its canonical path otherwise (so that "./a.wav", "dir/../a.wav" and a path through a linked
// folder compare equal before the file is made).
struct FileIdentity {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    std::string Canonical;

    bool SameAs(const FileIdentity& other) const {
        if (Exists && other.Exists) {
            return Device == other.Device && Inode == other.Inode;
        }
        // When either file does not exist, only paths can be compared, so an existing file and a
        // path not yet made never match by inode.
        return Canonical == other.Canonical;
    }
};

FileIdentity Identify(const std::string& path) {
    FileIdentity identity;
    struct stat status {};
    // stat follows symbolic links, so a link and its target report the same device and inode.
    if (::stat(path.c_str(), &status) == 0) {
        identity.Exists = true;
        identity.Device = status.st_dev;
        identity.Inode = status.st_ino;
    }
    std::error_code code;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path, code), code);
    // If the path cannot be resolved, the raw text is kept, and such a path matches only the same
    // spelling.
    identity.Canonical = code ? path : canonical.string();
    return identity;
}

bool IsStandardStream(const std::string& path) {
    return path == StandardStream;
}

} // namespace

OutputCheck CheckOutputs(const NamedFile& input, const std::vector<NamedFile>& outputs, bool overwrite,
                         std::string* error) {
    std::vector<std::optional<FileIdentity>> identities;
    for (const NamedFile& output : outputs) {
        // Standard output gets no identity; it is compared only with earlier "-" outputs below.
        identities.push_back(IsStandardStream(output.Path) ? std::nullopt
                                                           : std::optional(Identify(output.Path)));
    }
    // An input of "-" is standard input, so it never collides with any output.
    const std::optional<FileIdentity> inputIdentity =
        IsStandardStream(input.Path) ? std::nullopt : std::optional(Identify(input.Path));
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!identities[i]) {
            // Only an earlier "-" is checked; a later one is caught when the loop reaches it, so
            // each pair is reported once.
            for (size_t j = 0; j < i; ++j) {
                if (IsStandardStream(outputs[j].Path)) {
                    *error = outputs[j].Role + " and " + outputs[i].Role + " both write to standard output";
                    return OutputCheck::Collision;
                }
            }
            continue;
        }
        if (inputIdentity && identities[i]->SameAs(*inputIdentity)) {
            *error =
                outputs[i].Role + " " + outputs[i].Path + " is the input " + input.Path +
                (outputs[i].Path == input.Path ? "" : " (the same file through a link or another path)") +
                ": writing it would destroy what is being played";
            return OutputCheck::Collision;
        }
        // Comparing only with earlier outputs checks each pair once, and the first clash found is
        // the one reported.
        for (size_t j = 0; j < i; ++j) {
            if (identities[j] && identities[i]->SameAs(*identities[j])) {
                *error = outputs[j].Role + " and " + outputs[i].Role + " are the same file (" +
                         outputs[j].Path +
                         (outputs[j].Path == outputs[i].Path ? "" : ", " + outputs[i].Path) +
                         "): one would overwrite the other";
                return OutputCheck::Collision;
            }
        }
    }
    if (overwrite) {
        return OutputCheck::Ok;
    }
    for (const NamedFile& output : outputs) {
        struct stat status {};
        // lstat does not follow links, so a symbolic link at the output path counts as existing
        // even when its target is missing; a directory at the path is not reported here.
        if (!IsStandardStream(output.Path) && ::lstat(output.Path.c_str(), &status) == 0 &&
            !S_ISDIR(status.st_mode)) {
            *error = output.Role + " " + output.Path + " exists; give -y (--overwrite) to replace it";
            return OutputCheck::Exists;
        }
    }
    return OutputCheck::Ok;
}

std::string TemporaryPathFor(const std::string& path) {
    const fs::path target(path);
    // For example, "out/a.wav" in process 4242 gives "out/.a.wav.corvane-partial-4242"; the
    // leading dot keeps it out of plain listings.
    return (target.parent_path() / ("." + target.filename().string() + TemporaryMarker +
                                    std::to_string(static_cast<long>(::getpid()))))
        .string();
}

std::vector<std::string> LeftoverTemporaries(const std::string& path) {
    std::vector<std::string> found;
    if (IsStandardStream(path)) {
        return found;
    }
    const fs::path target(path);
    const std::string prefix = "." + target.filename().string() + TemporaryMarker;
    std::error_code code;
    // A bare file name has an empty parent, so the current directory is listed instead.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // A folder that cannot be read, or an error during the listing, ends the search with what was
    // found so far rather than failing.
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string pidText = name.substr(prefix.size());
        char* afterDigits = nullptr;
        const long pid = std::strtol(pidText.c_str(), &afterDigits, 10);
        // Names with anything after the digits are not this program's temporaries and are skipped.
        if (pidText.empty() || *afterDigits != '\0') {
            continue;
        }
        // A process that still exists is another run at work on the same name: not a leftover.
        if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            continue;
        }
        found.push_back((target.parent_path() / name).string() + " was left by process " + pidText +
                        ", which was killed before it finished " + path + "; remove it when not needed");
    }
    return found;
}

bool RenameIntoPlace(const std::string& temporaryPath, const std::string& path, std::string* error) {
    std::error_code code;
    fs::rename(temporaryPath, path, code);
    if (code) {
        *error = path + ": " + code.message();
        // After a failed rename, no file is left under either name.
        RemoveQuietly(temporaryPath);
        return false;
    }
    return true;
}

void RemoveQuietly(const std::string& path) {
    std::error_code code;
    // Errors are ignored, for example when the write never created the temporary.
    fs::remove(path, code);
}

} // namespace cvmedia
