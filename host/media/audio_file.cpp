#include "media/audio_file.h"
#include "media/header_length.h"
#include "media/output_files.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <unistd.h>

namespace cvmedia {

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

// Asks for the cache lines of the next write's destination now, with the intent to write them.
// The block was last read by the file's thread on another processor, so its lines are not this
// processor's to write: a copy into them waits for each to be fetched, and the next locked
// instruction (a mutex's, at the latest) waits for the whole copy. Fetched a write ahead, they
// arrive while the engine runs the ms in between. Written as the instruction itself: GCC drops the
// builtin's write prefetch from a function given the instruction set by attribute.
void FetchForWriting(const uint8_t* from, size_t bytes) {
#if defined(__x86_64__)
    constexpr size_t CacheLineBytes = 64;
    for (size_t offset = 0; offset < bytes; offset += CacheLineBytes) {
        asm volatile("prefetchw %0" : : "m"(from[offset]));
    }
#else
    (void)from;
    (void)bytes;
#endif
}

// Files are read in blocks of about this size, whatever size of packet the streams use.
constexpr size_t ReadBlockBytes = 64 * 1024;
// A block is sent once it holds FileBlockBytes, so a packet-sized write of up to a quarter block
// more still fits it as one piece (a larger one is split at a block's end).
constexpr size_t PendingCapacity = AudioFileWriter::FileBlockBytes + AudioFileWriter::FileBlockBytes / 4;
// Blocks the file's thread makes ready when it starts, before the audio comes: a fresh block's
// pages fault in on first touch, which then costs the file's thread and not the one gathering.
constexpr size_t BlocksMadeAhead = AudioFileWriter::WakeWriterAtBlocks;

std::optional<SampleKind> KindFromSubtype(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_16:
            return SampleKind::Pcm16;
        case SF_FORMAT_PCM_24:
            return SampleKind::Pcm24;
        case SF_FORMAT_PCM_32:
            return SampleKind::Pcm32;
        case SF_FORMAT_FLOAT:
            return SampleKind::Float32;
        default:
            return std::nullopt;
    }
}

int SubtypeFromKind(SampleKind kind) {
    switch (kind) {
        case SampleKind::Pcm16:
            return SF_FORMAT_PCM_16;
        case SampleKind::Pcm24:
            return SF_FORMAT_PCM_24;
        case SampleKind::Pcm32:
            return SF_FORMAT_PCM_32;
        case SampleKind::Float32:
            return SF_FORMAT_FLOAT;
    }
    return 0;
}

std::string SubtypeName(int subtype) {
    SF_FORMAT_INFO info{};
    info.format = subtype;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) == 0 && info.name != nullptr) {
        return info.name;
    }
    return "unknown sample type";
}

// A plain WAVE header (format tag PCM or IEEE float) for streaming to standard output.
constexpr size_t WavHeaderBytes = 44;
constexpr uint32_t UnknownWavDataBytes = 0xFFFFFFFFu - 36;

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::vector<uint8_t> WavHeader(const ClientFormat& format, uint32_t dataBytes) {
    std::vector<uint8_t> header(WavHeaderBytes);
    std::memcpy(header.data(), "RIFF", 4);
    PutLittleEndian(&header[4], dataBytes + 36, 4);
    std::memcpy(&header[8], "WAVEfmt ", 8);
    PutLittleEndian(&header[16], 16, 4);
    PutLittleEndian(&header[20], format.Kind == SampleKind::Float32 ? 3 : 1, 2);
    PutLittleEndian(&header[22], format.Channels, 2);
    PutLittleEndian(&header[24], format.SampleRate, 4);
    PutLittleEndian(&header[28], format.BytesPerSecond(), 4);
    PutLittleEndian(&header[32], format.BlockAlign(), 2);
    PutLittleEndian(&header[34], format.BytesPerSample() * 8, 2);
    std::memcpy(&header[36], "data", 4);
    PutLittleEndian(&header[40], dataBytes, 4);
    return header;
}

int MajorFromContainer(Container container, uint32_t channels) {
    switch (container) {
        case Container::Wav:
            // Anything beyond stereo needs a channel mask, which only the extensible header carries.
            return channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
        case Container::Flac:
            return SF_FORMAT_FLAC;
        case Container::Aiff:
            return SF_FORMAT_AIFF;
        case Container::Raw:
            return SF_FORMAT_RAW;
    }
    return 0;
}

} // namespace

std::optional<Container> ContainerFromPath(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (extension == ".wav") {
        return Container::Wav;
    }
    if (extension == ".flac") {
        return Container::Flac;
    }
    if (extension == ".aif" || extension == ".aiff") {
        return Container::Aiff;
    }
    if (extension == ".raw" || extension == ".pcm") {
        return Container::Raw;
    }
    return std::nullopt;
}

// ---- Reader ----

bool AudioFileReader::Open(const std::string& path, const std::optional<ClientFormat>& rawFormat,
                           std::string* error) {
    path_ = path;
    SF_INFO info{};
    if (rawFormat) {
        info.samplerate = static_cast<int>(rawFormat->SampleRate);
        info.channels = static_cast<int>(rawFormat->Channels);
        info.format = SF_FORMAT_RAW | SubtypeFromKind(rawFormat->Kind) | SF_ENDIAN_LITTLE;
    }
    file_ = path == StandardStream ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, 0)
                                   : sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        *error = (path == StandardStream ? "standard input" : path) + ": " + sf_strerror(nullptr);
        return false;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    sampleTypeName_ = SubtypeName(subtype);
    const std::optional<SampleKind> kind = KindFromSubtype(subtype);
    // Samples of any other type (u8, double, ADPCM, MPEG, Vorbis...) are decoded to float by
    // libsndfile, as the platform's audio engine would for a shared-mode stream.
    native_ = kind.has_value();
    format_ = {static_cast<uint32_t>(info.samplerate), static_cast<uint32_t>(info.channels),
               kind.value_or(SampleKind::Float32)};
    // A pipe or a raw stream on standard input tells no length; libsndfile then reports a huge one.
    lengthKnown_ =
        info.frames >= 0 && info.frames != SF_COUNT_MAX && path != StandardStream && (info.seekable != 0);
    frames_ = lengthKnown_ ? static_cast<uint64_t>(info.frames) : 0;
    headerFrames_ = frames_;
    if (lengthKnown_) {
        if (const std::optional<uint64_t> declared = HeaderDeclaredFrames(path);
            declared && *declared > frames_) {
            headerFrames_ = *declared;
        }
    }
    return true;
}

AudioFileReader::~AudioFileReader() {
    if (file_ != nullptr) {
        sf_close(file_);
    }
}

size_t AudioFileReader::Read(uint8_t* out, size_t bytes) {
    // Only whole frames leave the read-ahead block, so a ragged request cannot drop part of one.
    bytes -= bytes % format_.BlockAlign();
    size_t given = 0;
    while (given < bytes) {
        if (blockUsed_ == blockBytes_) {
            if (!block_) {
                block_ = std::make_unique_for_overwrite<uint8_t[]>(ReadBlockBytes);
            }
            blockBytes_ = ReadFromFile(block_.get(), ReadBlockBytes - ReadBlockBytes % format_.BlockAlign());
            blockUsed_ = 0;
            if (blockBytes_ == 0) {
                break;
            }
        }
        const size_t chunk = std::min(bytes - given, blockBytes_ - blockUsed_);
        std::memcpy(out + given, block_.get() + blockUsed_, chunk);
        blockUsed_ += chunk;
        given += chunk;
    }
    return given;
}

size_t AudioFileReader::ReadFromFile(uint8_t* out, size_t bytes) {
    const uint32_t blockAlign = format_.BlockAlign();
    const sf_count_t frames = static_cast<sf_count_t>(bytes / blockAlign);
    if (file_ == nullptr || frames == 0) {
        return 0;
    }
    sf_count_t got = 0;
    switch (format_.Kind) {
        case SampleKind::Pcm16:
            got = sf_readf_short(file_, reinterpret_cast<short*>(out), frames);
            break;
        case SampleKind::Float32:
            got = sf_readf_float(file_, reinterpret_cast<float*>(out), frames);
            break;
        case SampleKind::Pcm32:
            got = sf_readf_int(file_, reinterpret_cast<int*>(out), frames);
            break;
        case SampleKind::Pcm24: {
            // libsndfile hands 24-bit samples over in the top three bytes of an int.
            scratch_.resize(static_cast<size_t>(frames) * format_.Channels);
            got = sf_readf_int(file_, scratch_.data(), frames);
            for (size_t i = 0; i < static_cast<size_t>(got) * format_.Channels; ++i) {
                const uint32_t value = static_cast<uint32_t>(scratch_[i]) >> 8;
                out[3 * i] = static_cast<uint8_t>(value);
                out[3 * i + 1] = static_cast<uint8_t>(value >> 8);
                out[3 * i + 2] = static_cast<uint8_t>(value >> 16);
            }
            break;
        }
    }
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
        failure_ = sf_strerror(file_);
        failed_ = true;
        return 0;
    }
    ended_ = got < frames;
    framesRead_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got) * blockAlign;
}

// ---- Writer ----

bool AudioFileWriter::Open(const std::string& path, const ClientFormat& format, std::string* error,
                           std::optional<Container> container) {
    toStandardOutput_ = path == StandardStream;
    if (!container) {
        container = toStandardOutput_ ? Container::Wav : ContainerFromPath(path);
    }
    if (!container) {
        *error = path + ": name the file .wav, .flac, .aiff or .raw";
        return false;
    }
    if (*container == Container::Flac &&
        (format.Kind == SampleKind::Pcm32 || format.Kind == SampleKind::Float32)) {
        *error = path + ": FLAC holds s16 or s24 samples, not " + TypeName(format.Kind);
        return false;
    }
    format_ = format;
    path_ = path;
    if (toStandardOutput_) {
        if (*container != Container::Wav && *container != Container::Raw) {
            *error = "standard output takes a WAV or raw recording";
            return false;
        }
        standardOutputIsWav_ = *container == Container::Wav;
        if (standardOutputIsWav_ &&
            !WriteToStandardOutput(WavHeader(format, UnknownWavDataBytes).data(), WavHeaderBytes)) {
            *error = "standard output: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }
    std::error_code code;
    if (std::filesystem::is_directory(path, code)) {
        // The rename at the end would fail: say so before any audio runs.
        *error = path + ": is a folder";
        return false;
    }
    temporaryPath_ = TemporaryPathFor(path);
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.SampleRate);
    info.channels = static_cast<int>(format.Channels);
    info.format = MajorFromContainer(*container, format.Channels) | SubtypeFromKind(format.Kind);
    if (*container == Container::Raw) {
        info.format |= SF_ENDIAN_LITTLE;
    }
    file_ = sf_open(temporaryPath_.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        *error = path + ": " + sf_strerror(nullptr);
        temporaryPath_.clear();
        return false;
    }
    writerThread_ = std::thread([this] { WriterLoop(); });
    return true;
}

AudioFileWriter::~AudioFileWriter() {
    Abandon();
}

uint8_t* AudioFileWriter::PendingTail() {
    if (pending_.Bytes.empty()) {
        // Sized once and zeroed now, so its pages are in before any audio is copied in.
        pending_.Bytes.resize(PendingCapacity);
    }
    return pending_.Bytes.data() + pending_.Used;
}

uint8_t* AudioFileWriter::WriteDestination(size_t frames) {
    if ((file_ == nullptr && !toStandardOutput_) || failed_) {
        return nullptr;
    }
    uint8_t* tail = PendingTail();
    return pending_.Used + frames * format_.BlockAlign() <= pending_.Bytes.size() ? tail : nullptr;
}

bool AudioFileWriter::Write(const uint8_t* data, size_t frames) {
    if ((file_ == nullptr && !toStandardOutput_) || failed_) {
        return false;
    }
    const size_t bytes = frames * format_.BlockAlign();
    framesWritten_ += frames;
    if (data == PendingTail()) {
        // Copied in place by the caller (WriteDestination).
        pending_.Used += bytes;
    } else {
        // Whole frames at a time: a block goes to the file as whole frames.
        const size_t frameBytes = format_.BlockAlign();
        for (size_t done = 0; done < bytes;) {
            const size_t room = (pending_.Bytes.size() - pending_.Used) / frameBytes * frameBytes;
            const size_t chunk = std::min(bytes - done, room);
            std::memcpy(PendingTail(), data + done, chunk);
            pending_.Used += chunk;
            done += chunk;
            if (done < bytes && !Flush()) {
                return false;
            }
            PendingTail(); // a block taken fresh by the flush is sized before the next chunk
        }
    }
    const bool written = pending_.Used < FileBlockBytes || Flush();
    // Writes mostly come in the same size (a packet), so the next one lands in the bytes after.
    uint8_t* next = PendingTail();
    FetchForWriting(next, std::min(bytes, pending_.Bytes.size() - pending_.Used));
    return written;
}

bool AudioFileWriter::Flush() {
    if (!writerThread_.joinable()) { // standard output, or the file's thread already stopped
        const size_t frames = pending_.Used / format_.BlockAlign();
        failed_ = failed_ || !WriteToFile(pending_.Bytes.data(), frames);
        pending_.Used = 0;
        return !failed_;
    }
    std::unique_lock lock(queueLock_);
    failed_ = failed_ || writeFailed_;
    if (pending_.Used == 0 || failed_) {
        pending_.Used = 0;
        return !failed_;
    }
    if (queue_.size() >= MaxQueuedBlocks) {
        // The file fell behind: wake its thread at once and wait for room.
        producerWaiting_ = true;
        writerWake_.notify_one();
        roomMade_.wait(lock, [this] { return queue_.size() < MaxQueuedBlocks || writeFailed_; });
        producerWaiting_ = false;
    }
    queue_.push_back(std::move(pending_));
    // The file's thread wakes on its own clock and is not woken for each block: a wake costs this
    // thread a system call, and the woken thread often takes over this one's processor on the spot
    // (measured: a few hundred microseconds per wake under load). Only a queue three quarters full
    // means its clock fell behind the audio, and wakes it early. The wake comes after the unlock,
    // so that the woken thread does not block on the lock at once.
    const bool wakeWriter = queue_.size() == WakeWriterAtBlocks;
    // A block the file thread is done with is used again: a fresh one each time would fault in new
    // pages here and hand the allocator frees to trim on the other thread, which interrupts this one.
    if (!spare_.empty()) {
        pending_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        pending_ = {}; // sized at its first write
    }
    pending_.Used = 0;
    lock.unlock();
    if (wakeWriter) {
        writerWake_.notify_one();
    }
    return !failed_;
}

void AudioFileWriter::WriterLoop() {
    for (size_t made = 0; made < BlocksMadeAhead; ++made) {
        Block block;
        block.Bytes.resize(PendingCapacity);
        std::lock_guard lock(queueLock_);
        spare_.push_back(std::move(block));
    }
    std::unique_lock lock(queueLock_);
    auto interval = MinimumWriterInterval;
    for (;;) {
        writerWake_.wait_for(lock, interval, [this] {
            return stopping_ || producerWaiting_ || queue_.size() >= WakeWriterAtBlocks;
        });
        // A wait that found nothing lengthens the next (a real-time stream fills a block in tens of
        // milliseconds); one that found blocks shortens it again.
        interval = queue_.empty() ? std::min(2 * interval, MaximumWriterInterval) : MinimumWriterInterval;
        while (!queue_.empty()) {
            // Out of the queue before the lock is let go: an Abandon may clear the queue meanwhile.
            Block block = std::move(queue_.front());
            queue_.pop_front();
            const bool skip = writeFailed_; // after one refused block the file is lost anyway
            lock.unlock();
            const bool written = skip || WriteToFile(block.Bytes.data(), block.Used / format_.BlockAlign());
            lock.lock();
            writeFailed_ = writeFailed_ || !written;
            if (spare_.size() < MaxQueuedBlocks) {
                spare_.push_back(std::move(block));
            }
            if (producerWaiting_) {
                roomMade_.notify_one();
            }
        }
        if (stopping_) {
            return; // everything queued before the stop is written
        }
    }
}

void AudioFileWriter::StopWriterThread() {
    if (!writerThread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(queueLock_);
        stopping_ = true;
    }
    writerWake_.notify_one();
    writerThread_.join();
    failed_ = failed_ || writeFailed_;
}

bool AudioFileWriter::WriteToFile(const uint8_t* data, size_t frames) {
    if (toStandardOutput_) {
        return WriteToStandardOutput(data, frames * format_.BlockAlign());
    }
    const sf_count_t count = static_cast<sf_count_t>(frames);
    sf_count_t put = 0;
    switch (format_.Kind) {
        case SampleKind::Pcm16:
            put = sf_writef_short(file_, reinterpret_cast<const short*>(data), count);
            break;
        case SampleKind::Float32:
            put = sf_writef_float(file_, reinterpret_cast<const float*>(data), count);
            break;
        case SampleKind::Pcm32:
            put = sf_writef_int(file_, reinterpret_cast<const int*>(data), count);
            break;
        case SampleKind::Pcm24:
            scratch_.resize(frames * format_.Channels);
            for (size_t i = 0; i < scratch_.size(); ++i) {
                const uint32_t value = static_cast<uint32_t>(data[3 * i]) << 8 |
                                       static_cast<uint32_t>(data[3 * i + 1]) << 16 |
                                       static_cast<uint32_t>(data[3 * i + 2]) << 24;
                scratch_[i] = static_cast<int32_t>(value);
            }
            put = sf_writef_int(file_, scratch_.data(), count);
            break;
    }
    return put == count;
}

bool AudioFileWriter::WriteToStandardOutput(const uint8_t* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, data, bytes);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        bytes -= static_cast<size_t>(put);
    }
    return true;
}

bool AudioFileWriter::FinishStandardOutput(std::string* error) {
    if (!Flush()) {
        *error = "standard output: " + std::string(std::strerror(errno));
        return false;
    }
    // Redirected into a file, the header can tell the real length; into a pipe it keeps the
    // "unknown length" sizes that readers of streamed WAV accept.
    const uint64_t dataBytes = framesWritten_ * format_.BlockAlign();
    const off_t end = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (standardOutputIsWav_ && end >= 0 && dataBytes < UnknownWavDataBytes &&
        ::lseek(STDOUT_FILENO, end - static_cast<off_t>(dataBytes + WavHeaderBytes), SEEK_SET) >= 0) {
        const bool patched = WriteToStandardOutput(
            WavHeader(format_, static_cast<uint32_t>(dataBytes)).data(), WavHeaderBytes);
        ::lseek(STDOUT_FILENO, end, SEEK_SET);
        if (!patched) {
            *error = "standard output: " + std::string(std::strerror(errno));
            return false;
        }
    }
    toStandardOutput_ = false;
    return true;
}

bool AudioFileWriter::Commit(std::string* error) {
    if (toStandardOutput_) {
        return FinishStandardOutput(error);
    }
    if (file_ == nullptr) {
        *error = path_ + ": not open";
        return false;
    }
    Flush();
    StopWriterThread();
    if (failed_) {
        *error = path_ + ": " + sf_strerror(file_);
        Abandon();
        return false;
    }
    // Everything on disk and the file closed before it takes the final name: a crash after the
    // rename finds a whole file, a crash before finds none.
    sf_write_sync(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) {
        *error = path_ + ": " + sf_error_number(closed);
        Abandon();
        return false;
    }
    const bool renamed = RenameIntoPlace(temporaryPath_, path_, error);
    temporaryPath_.clear();
    return renamed;
}

void AudioFileWriter::Abandon() {
    {
        std::lock_guard lock(queueLock_);
        queue_.clear(); // nothing of an abandoned file needs writing
    }
    StopWriterThread();
    if (file_ != nullptr) {
        sf_close(file_);
        file_ = nullptr;
    }
    if (!temporaryPath_.empty()) {
        std::error_code code;
        std::filesystem::remove(temporaryPath_, code);
        temporaryPath_.clear();
    }
}

} // namespace cvmedia
