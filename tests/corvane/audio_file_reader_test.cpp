// The audio-file reader's block read-ahead, asked for sizes that are not whole frames: what it
// returns must be the file's own frames in order, none dropped or split.
#include "media/audio_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(AudioFileReader, RaggedRequestsReturnEveryWholeFrameInOrder) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("cv_reader_ragged_" + std::to_string(::getpid()) + ".raw");
    // 3-channel s16: 6-byte frames. Raw little-endian samples come back byte for byte.
    const cvhost::ClientFormat format{48000, 3, cvhost::SampleKind::Pcm16};
    std::vector<uint8_t> bytes(6 * 5000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);

    cvmedia::AudioFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path.string(), format, &error)) << error;
    ASSERT_EQ(reader.Frames(), 5000u);

    std::vector<uint8_t> read;
    const size_t requests[] = {1, 5, 7, 13, 6, 70001, 11};
    std::vector<uint8_t> buffer(70001);
    for (size_t turn = 0; read.size() < bytes.size() && turn < 100000; ++turn) {
        const size_t request = requests[turn % std::size(requests)];
        const size_t got = reader.Read(buffer.data(), request);
        ASSERT_EQ(got, std::min(request / 6 * 6, bytes.size() - read.size())) << "request " << request;
        read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    EXPECT_EQ(reader.Read(buffer.data(), 60), 0u);
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(read, bytes);
    std::filesystem::remove(path);
}

} // namespace
