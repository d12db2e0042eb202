#include "media/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace cvmedia {

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

// Files move in blocks of about this size, whatever size of packet the streams use.
constexpr size_t FileBlockBytes = 64 * 1024;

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

std::string TypeName(SampleKind kind) {
    switch (kind) {
        case SampleKind::Pcm16:
            return "s16";
        case SampleKind::Pcm24:
            return "s24";
        case SampleKind::Pcm32:
            return "s32";
        case SampleKind::Float32:
            return "f32";
    }
    return "?";
}

std::optional<ClientFormat> ParseFormat(const std::string& text) {
    unsigned rate = 0;
    unsigned channels = 0;
    char type[8] = {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%u:%u:%7[a-z0-9]%n", &rate, &channels, type, &consumed) != 3 ||
        static_cast<size_t>(consumed) != text.size() || rate == 0 || channels == 0 || channels > 32) {
        return std::nullopt;
    }
    for (SampleKind kind : {SampleKind::Pcm16, SampleKind::Pcm24, SampleKind::Pcm32, SampleKind::Float32}) {
        if (TypeName(kind) == type) {
            return ClientFormat{rate, channels, kind};
        }
    }
    return std::nullopt;
}

std::string FormatText(const ClientFormat& format) {
    return std::to_string(format.SampleRate) + ":" + std::to_string(format.Channels) + ":" +
           TypeName(format.Kind);
}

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
                           std::string* error, bool* unsupported) {
    *unsupported = false;
    SF_INFO info{};
    if (rawFormat) {
        info.samplerate = static_cast<int>(rawFormat->SampleRate);
        info.channels = static_cast<int>(rawFormat->Channels);
        info.format = SF_FORMAT_RAW | SubtypeFromKind(rawFormat->Kind) | SF_ENDIAN_LITTLE;
    }
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (file_ == nullptr) {
        *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    sampleTypeName_ = SubtypeName(subtype);
    const std::optional<SampleKind> kind = KindFromSubtype(subtype);
    if (!kind) {
        *error = path + ": samples are " + sampleTypeName_ + "; the cable carries s16, s24, s32 or f32";
        *unsupported = true;
        return false;
    }
    format_ = {static_cast<uint32_t>(info.samplerate), static_cast<uint32_t>(info.channels), *kind};
    frames_ = info.frames < 0 ? 0 : static_cast<uint64_t>(info.frames);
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
        if (blockUsed_ == block_.size()) {
            block_.resize(FileBlockBytes - FileBlockBytes % format_.BlockAlign());
            block_.resize(ReadFromFile(block_.data(), block_.size()));
            blockUsed_ = 0;
            if (block_.empty()) {
                break;
            }
        }
        const size_t chunk = std::min(bytes - given, block_.size() - blockUsed_);
        std::memcpy(out + given, block_.data() + blockUsed_, chunk);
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
        failed_ = true;
        return 0;
    }
    return static_cast<size_t>(got) * blockAlign;
}

// ---- Writer ----

bool AudioFileWriter::Open(const std::string& path, const ClientFormat& format, std::string* error) {
    const std::optional<Container> container = ContainerFromPath(path);
    if (!container) {
        *error = path + ": name the file .wav, .flac, .aiff or .raw";
        return false;
    }
    if (*container == Container::Flac &&
        (format.Kind == SampleKind::Pcm32 || format.Kind == SampleKind::Float32)) {
        *error = path + ": FLAC holds s16 or s24 samples, not " + TypeName(format.Kind);
        return false;
    }
    const std::filesystem::path target(path);
    std::error_code code;
    if (std::filesystem::is_directory(target, code)) {
        // The rename at the end would fail: say so before any audio runs.
        *error = path + ": is a folder";
        return false;
    }
    path_ = path;
    temporaryPath_ = (target.parent_path() / ("." + target.filename().string() + ".partial-" +
                                              std::to_string(static_cast<long>(::getpid()))))
                         .string();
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
        return false;
    }
    format_ = format;
    writerThread_ = std::thread([this] { WriterLoop(); });
    return true;
}

AudioFileWriter::~AudioFileWriter() {
    Abandon();
}

bool AudioFileWriter::Write(const uint8_t* data, size_t frames) {
    if (file_ == nullptr || failed_) {
        return false;
    }
    const size_t bytes = frames * format_.BlockAlign();
    pending_.insert(pending_.end(), data, data + bytes);
    framesWritten_ += frames;
    return pending_.size() < FileBlockBytes || Flush();
}

bool AudioFileWriter::Flush() {
    std::unique_lock lock(queueLock_);
    failed_ = failed_ || writeFailed_;
    if (!pending_.empty() && !failed_) {
        queueChanged_.wait(lock, [this] { return queue_.size() < MaxQueuedBlocks || writeFailed_; });
        queue_.push_back(std::move(pending_));
        queueChanged_.notify_all();
    }
    pending_ = {};
    pending_.reserve(FileBlockBytes + 64);
    return !failed_;
}

void AudioFileWriter::WriterLoop() {
    std::unique_lock lock(queueLock_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) {
            return; // stopping, and everything written
        }
        // Out of the queue before the lock is let go: an Abandon may clear the queue meanwhile.
        std::vector<uint8_t> block = std::move(queue_.front());
        queue_.pop_front();
        const bool skip = writeFailed_; // after one refused block the file is lost anyway
        lock.unlock();
        const bool written = skip || WriteToFile(block.data(), block.size() / format_.BlockAlign());
        lock.lock();
        writeFailed_ = writeFailed_ || !written;
        queueChanged_.notify_all();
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
    queueChanged_.notify_all();
    writerThread_.join();
    failed_ = failed_ || writeFailed_;
}

bool AudioFileWriter::WriteToFile(const uint8_t* data, size_t frames) {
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

bool AudioFileWriter::Commit(std::string* error) {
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
    sf_write_sync(file_);
    const int closed = sf_close(file_);
    file_ = nullptr;
    std::error_code code;
    if (closed == 0) {
        std::filesystem::rename(temporaryPath_, path_, code);
    }
    if (closed != 0 || code) {
        *error = path_ + ": " + (closed != 0 ? std::string(sf_error_number(closed)) : code.message());
        std::filesystem::remove(temporaryPath_, code);
        return false;
    }
    temporaryPath_.clear();
    return true;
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
