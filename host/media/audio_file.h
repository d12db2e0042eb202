// Audio files in and out through libsndfile, in blocks: a reader that yields the file's own samples
// in the cable's byte layout (no conversion), and a writer that builds its file under a temporary
// name and renames it into place only when the recording is complete. The writer encodes and
// writes its blocks on a thread of its own, so that file output overlaps whatever produces the
// audio (in `route --fast`, the simulated engine).
#pragma once

#include "audiostack/wave_format.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    AudioFileWriter() = default;
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Writes whole frames in the cable's layout; they are gathered into blocks and written by the
    // writer's thread, so a write may report a failure of frames given earlier. Waits only when
    // MaxQueuedBlocks blocks are still waiting for the file: memory stays flat.
    bool Write(const uint8_t* data, size_t frames);
    // Waits for every block to reach the file, then flushes, closes and renames it into place;
    // after a failed write anywhere it removes the temporary file instead.
    bool Commit(std::string* error);
    // Removes the temporary file.
    void Abandon();
    uint64_t FramesWritten() const { return framesWritten_; }
    const std::string& Path() const { return path_; }

    static constexpr size_t MaxQueuedBlocks = 8;

private:
    // The calling thread owns everything but the queue, the flags below it and, while the writer's
    // thread runs, file_ and scratch_, which only that thread touches until StopWriterThread.
    SNDFILE* file_ = nullptr;
    cvhost::ClientFormat format_;
    std::string path_;
    std::string temporaryPath_;
    uint64_t framesWritten_ = 0;
    std::vector<int32_t> scratch_;
    std::vector<uint8_t> pending_; // frames gathered for the next block
    bool failed_ = false;          // a failed write seen by this thread

    std::thread writerThread_;
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::vector<uint8_t>> queue_; // blocks for the file, oldest first (under queueLock_)
    bool stopping_ = false;                  // under queueLock_
    bool writeFailed_ = false;               // a block the file refused (under queueLock_)

    bool WriteToFile(const uint8_t* data, size_t frames);
    bool Flush(); // hands pending_ to the writer's thread
    void WriterLoop();
    void StopWriterThread(); // returns once every queued block was written (or refused)
};

} // namespace cvmedia
