// The rules that keep a user's files safe from the outputs of a run:
//  - no output may be the input or another output of the same run, whether named the same way or
//    reached through a symbolic or hard link (the same device and inode where the file exists, the
//    same canonical path where it does not yet);
//  - an existing output is replaced only when the user said so;
//  - every output is built under a temporary name beside it and renamed into place when whole, so a
//    failure or a signal never leaves half a file under the final name. The temporary name carries
//    the process id; only SIGKILL can leave one behind, and the next run names it.
#pragma once

#include <string>
#include <vector>

namespace cvmedia {

// "-" stands for standard input (as an input) or standard output (as an output).
constexpr const char* StandardStream = "-";

struct NamedFile {
    std::string Role; // what the user called it: "--play", "recording 2", "--json", ...
    std::string Path;
};

enum class OutputCheck { Ok, Collision, Exists };

// Checks the outputs against the input and each other, then against what already exists. On a
// problem, *error says which files and why; a collision is a usage error, an existing file a file
// error.
OutputCheck CheckOutputs(const NamedFile& input, const std::vector<NamedFile>& outputs, bool overwrite,
                         std::string* error);

// "<dir>/.<name>.corvane-partial-<pid>" for the running process.
std::string TemporaryPathFor(const std::string& path);

// Temporary files of earlier runs beside `path` whose process is gone (killed before it could
// clean up), for the user to look at or remove: one line each.
std::vector<std::string> LeftoverTemporaries(const std::string& path);

// Writes a file through `write(temporaryPath, error)` and renames it into place when it succeeded;
// removes the temporary file otherwise.
template <typename WriteFunction>
bool WriteAtomically(const std::string& path, std::string* error, WriteFunction write);
bool RenameIntoPlace(const std::string& temporaryPath, const std::string& path, std::string* error);
void RemoveQuietly(const std::string& path);

template <typename WriteFunction>
bool WriteAtomically(const std::string& path, std::string* error, WriteFunction write) {
    const std::string temporary = TemporaryPathFor(path);
    if (!write(temporary, error)) {
        RemoveQuietly(temporary);
        return false;
    }
    return RenameIntoPlace(temporary, path, error);
}

} // namespace cvmedia
