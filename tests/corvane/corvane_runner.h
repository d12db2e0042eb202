// Runs the corvane program as a child process in a scratch folder, and reads and writes audio files
// with libsndfile directly (not through the program's own file code).
#pragma once

#include "audiostack/wave_format.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanetest {

// The exit codes as the README documents them, written here rather than taken from the command's
// own header, so that a changed code fails the tests.
namespace documented_exit {
constexpr int ExitClean = 0;
constexpr int ExitUsage = 2;
constexpr int ExitFileError = 3;
constexpr int ExitDriverRefused = 4;
constexpr int ExitInterrupted = 130;
} // namespace documented_exit

struct RunResult {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

struct RunOptions {
    // Sends Signal once the recording of this name (still under its temporary name,
    // ".NAME.corvane-partial-PID") has grown past InterruptAfterBytes, then waits for the exit.
    std::optional<std::string> InterruptRecording;
    uintmax_t InterruptAfterBytes = 0;
    int Signal = 2; // SIGINT
    // Sends Signal this long after the start instead (for commands that write no recording).
    std::optional<std::chrono::milliseconds> SignalAfter;
    // Standard input comes from this file (otherwise it is the test's own).
    std::optional<std::filesystem::path> StandardInput;
    // The most bytes the program may write to any one file (RLIMIT_FSIZE); a longer write fails
    // as on a full disk instead of raising SIGXFSZ.
    std::optional<uintmax_t> FileSizeLimit;
};

RunResult RunCorvane(const std::vector<std::string>& args, const std::filesystem::path& folder,
                     const RunOptions& options = {});

// A fresh folder per test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Every entry's name, sorted.
    std::vector<std::string> Entries() const;

private:
    std::filesystem::path path_;
};

// libsndfile major format and subtype for a container and sample kind.
int SndFormat(const std::string& container, cvhost::SampleKind kind);
// Writes interleaved frames (the cable's byte layout) as a file of the given libsndfile format.
void WriteAudio(const std::filesystem::path& path, int sndFormat, const cvhost::ClientFormat& format,
                const std::vector<uint8_t>& frames);

struct AudioData {
    cvhost::ClientFormat Format;
    std::vector<uint8_t> Bytes; // the cable's byte layout
    uint64_t Frames = 0;
};
// Reads a file back; the sample kind is the file's own. Fails the test when it cannot.
AudioData ReadAudio(const std::filesystem::path& path);

} // namespace corvanetest
