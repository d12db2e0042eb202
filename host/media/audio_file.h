// Audio files in and out through libsndfile, in blocks: a reader that yields the file's own samples
// in the cable's byte layout (no conversion), and a writer that builds its file under a temporary
// name and renames it into place only when the recording is complete.
#pragma once

#include "audiostack/wave_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace cvmedia {

// "48000:2:s16" -> {48000, 2, Pcm16}; TYPE is s16, s24, s32 or f32.
std::optional<cvhost::ClientFormat> ParseFormat(const std::string& text);
std::string FormatText(const cvhost::ClientFormat& format); // the inverse
std::string TypeName(cvhost::SampleKind kind);              // s16, s24, s32, f32

// What the file's extension asks for: wav, flac, aiff or raw.
enum class Container { Wav, Flac, Aiff, Raw };
std::optional<Container> ContainerFromPath(const std::string& path);

class AudioFileReader {
public:
    // A raw file needs its format; any other file brings its own and `rawFormat` must be empty.
    // On failure returns false and says why in *error; *unsupported is set when the file opened
    // but its sample type is none the cable carries (u8, double, ADPCM, ...).
    bool Open(const std::string& path, const std::optional<cvhost::ClientFormat>& rawFormat,
              std::string* error, bool* unsupported);
    ~AudioFileReader();

    const cvhost::ClientFormat& Format() const { return format_; }
    uint64_t Frames() const { return frames_; }
    std::string SampleTypeName() const { return sampleTypeName_; }
    // Reads up to `bytes` bytes of whole frames in the cable's layout; 0 at the end of the file.
    // Small reads (a packet at a time) are served from a block read ahead.
    size_t Read(uint8_t* out, size_t bytes);
    bool Failed() const { return failed_; }

private:
    size_t ReadFromFile(uint8_t* out, size_t bytes);
    std::vector<uint8_t> block_;
    size_t blockUsed_ = 0;
    SNDFILE* file_ = nullptr;
    cvhost::ClientFormat format_;
    uint64_t frames_ = 0;
    std::string sampleTypeName_;
    std::vector<int32_t> scratch_;
    bool failed_ = false;
};

class AudioFileWriter {
public:
    // Creates "<dir>/.<name>.partial-<pid>" beside `path`; nothing is at `path` until Commit.
    bool Open(const std::string& path, const cvhost::ClientFormat& format, std::string* error);
    ~AudioFileWriter(); // Abandon() unless committed

    // Writes whole frames in the cable's layout; they are gathered into blocks, so a write may
    // report a failure of frames given earlier.
    bool Write(const uint8_t* data, size_t frames);
    // Finishes the file and renames it into place.
    bool Commit(std::string* error);
    // Removes the temporary file.
    void Abandon();
    uint64_t FramesWritten() const { return framesWritten_; }
    const std::string& Path() const { return path_; }

private:
    SNDFILE* file_ = nullptr;
    cvhost::ClientFormat format_;
    std::string path_;
    std::string temporaryPath_;
    uint64_t framesWritten_ = 0;
    std::vector<int32_t> scratch_;
    std::vector<uint8_t> pending_; // frames gathered for the next block write
    bool failed_ = false;
    bool WriteToFile(const uint8_t* data, size_t frames);
    bool Flush();
};

} // namespace cvmedia
