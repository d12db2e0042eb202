// Fuzz target: the audio-file reader that `corvane route --play` feeds the cable from, over
// arbitrary bytes. The bytes are written to a file and opened twice, the way the command
// opens them: as a container that brings its own format (WAV, FLAC, AIFF, ...), and as a raw file
// with an explicit format taken from the first byte. Every file that opens is read to its end.
#include "media/audio_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

// One in-memory file for the whole run, which the reader opens by its /proc path as it would open
// any file: a scratch file on disk cost a truncation and a journal write per input, several times
// what reading a short input costs.
const std::string& ScratchPath() {
    static const std::string path = [] {
        const int fd = memfd_create("cv_fuzz_audio_file", 0);
        if (fd < 0) {
            Violated("no in-memory file");
        }
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

int ScratchFd() {
    static const int fd = std::stoi(ScratchPath().substr(ScratchPath().rfind('/') + 1));
    return fd;
}

void WriteScratch(const uint8_t* data, size_t size) {
    if (ftruncate(ScratchFd(), 0) != 0 ||
        (size > 0 && pwrite(ScratchFd(), data, size, 0) != static_cast<ssize_t>(size))) {
        Violated("in-memory file not written");
    }
}

// Reads the file to its end in requests of the given sizes (taken in turn), checking what every
// answer must satisfy, and returns the bytes read.
std::vector<uint8_t> ReadToEnd(cvmedia::AudioFileReader& reader, const std::vector<size_t>& requestSizes) {
    const uint32_t blockAlign = reader.Format().BlockAlign();
    std::vector<uint8_t> all;
    // Kept for the whole run and never cleared: zeroing 70 kB for every request cost more than the
    // reads themselves, and the reader writes every byte it reports.
    static std::vector<uint8_t> buffer;
    for (size_t turn = 0;; ++turn) {
        const size_t request = requestSizes[turn % requestSizes.size()];
        if (buffer.size() < request) {
            buffer.resize(request);
        }
        const size_t got = reader.Read(buffer.data(), request);
        if (got > request) {
            Violated("read more than asked");
        }
        if (got % blockAlign != 0) {
            Violated("read a partial frame");
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        // A stream that tells no length (libsndfile marks some decoders unseekable) reports 0.
        if (reader.LengthKnown() && all.size() / blockAlign > reader.Frames()) {
            Violated("read more frames than the file reported");
        }
        // A request smaller than a frame can never be answered; past that, nothing means the end.
        if (got == 0 && request >= blockAlign) {
            break;
        }
        if (turn > 1'000'000) {
            Violated("no end of file");
        }
    }
    return all;
}

// Opens the scratch file as the command does, reads it in whole packets and again in ragged
// requests; both readings must give the same samples.
void OpenAndRead(const std::optional<ClientFormat>& rawFormat, size_t raggedStep) {
    std::string error;
    cvmedia::AudioFileReader reader;
    if (!reader.Open(ScratchPath(), rawFormat, &error)) {
        if (error.empty()) {
            Violated("a refusal always says why");
        }
        return;
    }
    const ClientFormat format = reader.Format();
    if (format.SampleRate == 0 || format.Channels == 0 || format.BlockAlign() == 0) {
        Violated("opened with an empty format");
    }
    if (reader.SampleTypeName().empty()) {
        Violated("opened but nameless");
    }
    if (rawFormat && !(format == *rawFormat)) {
        Violated("raw file opened with another format than given");
    }
    // 10 ms packets, as the render stream asks for them; a header's absurd rate (the cable would
    // refuse it) must not make the harness itself ask for gigabytes.
    const size_t packetFrames = std::clamp<size_t>(format.SampleRate / 100, 1, 4096);
    const size_t packet = packetFrames * format.BlockAlign();
    const std::vector<uint8_t> whole = ReadToEnd(reader, {packet});
    if (reader.Failed()) {
        return; // a read error ends the input cleanly; the command reports it
    }

    cvmedia::AudioFileReader again;
    if (!again.Open(ScratchPath(), rawFormat, &error)) {
        Violated("opened once, refused the second time");
    }
    const std::vector<uint8_t> ragged =
        ReadToEnd(again, {raggedStep, 1, format.BlockAlign() + 1, 3 * format.BlockAlign() - 1, 70'000});
    if (!again.Failed() && ragged != whole) {
        Violated("ragged requests read other samples than whole packets");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteScratch(data, size);
    const size_t raggedStep = 1 + (size > 1 ? data[1] : 0);
    OpenAndRead(std::nullopt, raggedStep);

    // The same bytes as raw samples, in a format the first byte picks.
    const uint8_t pick = size > 0 ? data[0] : 0;
    constexpr SampleKind kinds[] = {SampleKind::Pcm16, SampleKind::Pcm24, SampleKind::Pcm32,
                                    SampleKind::Float32};
    constexpr uint32_t rates[] = {8000, 44100, 48000, 192000};
    const ClientFormat raw{rates[(pick >> 5) & 3], 1u + ((pick >> 2) & 7), kinds[pick & 3]};
    OpenAndRead(raw, raggedStep);
    return 0;
}
