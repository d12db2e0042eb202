// Frames copied straight into the file writer's gathering block (where the capture client puts a
// fast route's packets) reach the file exactly as copied ones do: in order, whatever the frame
// size, and only when handed over. A recording offers its block only for a span that goes to the
// file as it stands; before a gap or waiting silence the span is copied, so the silence lands first.
#include "media/audio_file.h"
#include "media/recording.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path RawPath(const std::string& name) {
    return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".raw");
}

std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
    }
    std::filesystem::remove(path);
    return bytes;
}

// Never zero, so no frame of it is silence.
uint8_t PatternByte(size_t i) {
    return static_cast<uint8_t>(1 + (i * 29 + i / 251) % 255);
}

TEST(WriterInPlace, InPlaceAndCopiedWritesInterleaveInOrderAndAnUnsentFillIsDropped) {
    // s16 stereo (4-byte frames) and s24 stereo (6-byte frames, which no block size divides).
    const cvhost::ClientFormat formats[] = {{48000, 2, cvhost::SampleKind::Pcm16},
                                            {48000, 2, cvhost::SampleKind::Pcm24}};
    // Span sizes in frames: packets, one larger than a whole block, odd ones.
    const size_t spans[] = {480, 960, 5000, 7, 480, 333, 480};
    for (const cvhost::ClientFormat& format : formats) {
        SCOPED_TRACE(format.BlockAlign());
        const size_t frameBytes = format.BlockAlign();
        const std::filesystem::path path = RawPath("cv_in_place");
        std::vector<uint8_t> expected;
        std::vector<uint8_t> span;
        size_t next = 0;
        {
            cvmedia::AudioFileWriter writer;
            std::string error;
            ASSERT_TRUE(writer.Open(path.string(), format, &error)) << error;
            for (size_t turn = 0; turn < 120; ++turn) {
                const size_t frames = spans[turn % std::size(spans)];
                span.resize(frames * frameBytes);
                for (uint8_t& byte : span) {
                    byte = PatternByte(next++);
                }
                uint8_t* destination = turn % 2 == 0 ? writer.WriteDestination(frames) : nullptr;
                if (destination != nullptr && turn % 10 == 4) {
                    // Filled, then found torn: never handed over.
                    std::memcpy(destination, span.data(), span.size());
                    continue;
                }
                if (destination != nullptr) {
                    std::memcpy(destination, span.data(), span.size());
                    ASSERT_TRUE(writer.Write(destination, frames));
                } else {
                    ASSERT_TRUE(writer.Write(span.data(), frames));
                }
                expected.insert(expected.end(), span.begin(), span.end());
            }
            ASSERT_TRUE(writer.Commit(&error)) << error;
        }
        const std::vector<uint8_t> written = ReadAll(path);
        EXPECT_TRUE(written == expected)
            << written.size() << " bytes written, " << expected.size() << " expected";
    }
}

TEST(WriterInPlace, ARecordingOffersItsBlockOnlyForASpanThatFollowsWithNothingWaiting) {
    const cvhost::ClientFormat format{16000, 1, cvhost::SampleKind::Pcm16};
    const std::filesystem::path path = RawPath("cv_recording_in_place");
    constexpr size_t Span = 100;
    std::vector<uint8_t> expected;
    {
        cvmedia::AudioFileWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path.string(), format, &error)) << error;
        cvmedia::Recording recording(writer, format.BlockAlign());
        recording.Start(1000, 0);
        std::vector<uint8_t> sound(Span * 2);
        for (size_t i = 0; i < sound.size(); ++i) {
            sound[i] = PatternByte(i);
        }
        // Hands over a span as the client does: into the offered block when there is one.
        const auto accept = [&](uint64_t first, const std::vector<uint8_t>& bytes) {
            uint8_t* destination = recording.Destination(first, Span);
            if (destination != nullptr) {
                std::memcpy(destination, bytes.data(), bytes.size());
            }
            recording.Accept(first, destination != nullptr ? destination : bytes.data(), Span);
            return destination != nullptr;
        };
        EXPECT_FALSE(recording.Destination(900, Span) != nullptr) << "a span before the start";
        EXPECT_TRUE(accept(1000, sound));
        expected.insert(expected.end(), sound.begin(), sound.end());
        // Sound, then the last 40 frames silent: those wait, and the next span may not go in place.
        std::vector<uint8_t> fading = sound;
        std::fill(fading.begin() + 60 * 2, fading.end(), 0);
        EXPECT_TRUE(accept(1100, fading));
        EXPECT_FALSE(accept(1200, sound)) << "silence was waiting";
        expected.insert(expected.end(), fading.begin(), fading.end());
        expected.insert(expected.end(), sound.begin(), sound.end());
        EXPECT_TRUE(accept(1300, sound));
        expected.insert(expected.end(), sound.begin(), sound.end());
        // A gap of one span: the next comes through a copy, behind the gap's silence.
        EXPECT_FALSE(accept(1500, sound)) << "a gap before it";
        expected.insert(expected.end(), Span * 2, 0);
        expected.insert(expected.end(), sound.begin(), sound.end());
        EXPECT_TRUE(accept(1600, sound));
        expected.insert(expected.end(), sound.begin(), sound.end());
        recording.Finish();
        EXPECT_EQ(recording.FramesSilenced(), Span);
        ASSERT_TRUE(writer.Commit(&error)) << error;
    }
    const std::vector<uint8_t> written = ReadAll(path);
    EXPECT_TRUE(written == expected) << written.size() << " bytes written, " << expected.size()
                                     << " expected";
}

} // namespace
