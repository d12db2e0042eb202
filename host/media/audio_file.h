// Audio files in and out through libsndfile, in blocks: a reader that yields the file's own samples
// in the cable's byte layout (no conversion), and a writer that builds its file under a temporary
// name and renames it into place only when the recording is complete.
#pragma once

#include "audiostack/wave_format.h"
#include "media/format_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace cvmedia {

// What the file's extension asks for: wav, flac, aiff or raw.
enum class Container { Wav, Flac, Aiff, Raw };
std::optional<Container> ContainerFromPath(const std::string& path);

class AudioFileReader {
public:
    // `path` "-" reads standard input. A raw file needs its format; any other file brings its own
    // and `rawFormat` must be empty. On failure returns false and says why in *error.
    bool Open(const std::string& path, const std::optional<cvhost::ClientFormat>& rawFormat,
              std::string* error);
    ~AudioFileReader();

    // The samples as Read gives them: the file's own when Native(), otherwise decoded to f32 at the
    // file's rate and channel count.
    const cvhost::ClientFormat& Format() const { return format_; }
    bool Native() const { return native_; }
    // The frames the file holds, as libsndfile finds them; 0 when the length is not known (a pipe,
    // standard input).
    uint64_t Frames() const { return frames_; }
    bool LengthKnown() const { return lengthKnown_; }
    // The frames the file's header declares, where it says more than the file holds (a file cut
    // short); otherwise Frames().
    uint64_t HeaderFrames() const { return headerFrames_; }
    uint64_t FramesRead() const { return framesRead_; }
    // Read has come to the end of the audio without a decoding error.
    bool Ended() const { return ended_; }
    // Once Ended(): the frames the header promised and the file did not hold.
    uint64_t FramesMissing() const {
        const uint64_t promised = std::max(headerFrames_, frames_);
        return ended_ && lengthKnown_ && promised > framesRead_ ? promised - framesRead_ : 0;
    }
    // libsndfile's name of the file's sample type ("Signed 16 bit PCM", "U8", ...).
    std::string SampleTypeName() const { return sampleTypeName_; }
    // Reads up to `bytes` bytes of whole frames in the cable's layout; 0 at the end of the file.
    // Small reads (a packet at a time) are served from a block read ahead.
    size_t Read(uint8_t* out, size_t bytes);
    // Decoding stopped on an error (a damaged or truncated frame); Failure() says which, once
    // reading is over. Failed() may be asked from another thread than the one reading.
    bool Failed() const { return failed_.load(); }
    const std::string& Failure() const { return failure_; }

private:
    size_t ReadFromFile(uint8_t* out, size_t bytes);
    // The read-ahead block, made on the first read and never zeroed: the decoder writes every byte
    // that blockBytes_ counts, and zeroing 64 kB per refill cost more than a short file's decoding.
    std::unique_ptr<uint8_t[]> block_;
    size_t blockBytes_ = 0;
    size_t blockUsed_ = 0;
    SNDFILE* file_ = nullptr;
    std::string path_;
    cvhost::ClientFormat format_;
    bool native_ = true;
    bool lengthKnown_ = true;
    uint64_t frames_ = 0;
    uint64_t headerFrames_ = 0;
    uint64_t framesRead_ = 0;
    bool ended_ = false;
    std::string sampleTypeName_;
    std::vector<int32_t> scratch_;
    std::atomic<bool> failed_ = false;
    std::string failure_;
};

class AudioFileWriter {
public:
    // Creates a temporary file beside `path` (output_files.h); nothing is at `path` until Commit.
    // A `container` overrides the extension's (standard output, "-", is a WAV file unless told).
    bool Open(const std::string& path, const cvhost::ClientFormat& format, std::string* error,
              std::optional<Container> container = std::nullopt);
    ~AudioFileWriter(); // Abandon() unless committed
    AudioFileWriter() = default;
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Writes whole frames in the cable's layout; they are gathered into blocks, which a file's own
    // thread encodes and writes (standard output takes them on the calling thread), so a write
    // may report a failure of frames given earlier. Waits only when MaxQueuedBlocks blocks are
    // still waiting for the file: memory stays flat.
    bool Write(const uint8_t* data, size_t frames);
    // Where `frames` frames may be copied so that a Write of exactly that memory, next, takes them
    // without copying again; nullptr when they would not fit the gathering block as one piece (or
    // the file failed). Memory written there and not handed to Write is simply not part of the file.
    uint8_t* WriteDestination(size_t frames);
    // Writes what is gathered and waits for every block to reach the file, syncs and closes it and
    // only then renames it into place; on any failure (a block refused at any time included) the
    // temporary file is removed and nothing is at the final name.
    bool Commit(std::string* error);
    // Removes the temporary file.
    void Abandon();
    uint64_t FramesWritten() const { return framesWritten_; }
    const std::string& Path() const { return path_; }
    // Frames move to the file's thread in blocks of about this size, whatever the packet size.
    static constexpr size_t FileBlockBytes = 16 * 1024;
    static constexpr size_t MaxQueuedBlocks = 32;
    static constexpr size_t WakeWriterAtBlocks = MaxQueuedBlocks * 3 / 4;
    // How often the file's thread looks at the queue by itself: at the shortest while blocks keep
    // coming, up to the longest while none do.
    static constexpr std::chrono::microseconds MinimumWriterInterval{2000};
    static constexpr std::chrono::microseconds MaximumWriterInterval{32000};

private:
    SNDFILE* file_ = nullptr;
    cvhost::ClientFormat format_;
    std::string path_;
    std::string temporaryPath_;
    uint64_t framesWritten_ = 0;
    std::vector<int32_t> scratch_;
    // A block of frames on its way to the file: Bytes is sized once (to the gathering capacity) and
    // kept while the block is reused; Used is how much of it holds frames.
    struct Block {
        std::vector<uint8_t> Bytes;
        size_t Used = 0;
    };
    Block pending_;         // frames gathered for the next block write
    uint8_t* PendingTail(); // where the next frames go (sizes a fresh block first)
    bool failed_ = false;   // a failed write seen by the calling thread
    // Standard output: the cable's byte layout is the WAV data layout, so the samples go out as they
    // are, behind a header whose sizes are patched at the end where the output can seek.
    bool toStandardOutput_ = false;
    bool standardOutputIsWav_ = false;
    bool WriteToFile(const uint8_t* data, size_t frames);
    bool WriteToStandardOutput(const uint8_t* data, size_t bytes);
    bool FinishStandardOutput(std::string* error);
    bool Flush();

    // A file's writer thread. The calling thread owns everything above but file_ and scratch_,
    // which only the writer thread touches from Open until StopWriterThread returns.
    std::thread writerThread_;
    std::mutex queueLock_;
    std::condition_variable writerWake_; // the file's thread waits here between its rounds
    std::condition_variable roomMade_;   // the calling thread waits here for a full queue
    std::deque<Block> queue_;            // blocks for the file, oldest first (under queueLock_)
    std::vector<Block> spare_;           // blocks written, kept for reuse (under queueLock_)
    bool stopping_ = false;              // under queueLock_
    bool producerWaiting_ = false;       // the calling thread waits for room (under queueLock_)
    bool writeFailed_ = false;           // a block the file refused (under queueLock_)
    void WriterLoop();
    void StopWriterThread(); // returns once every queued block was written (or refused)
};

} // namespace cvmedia
