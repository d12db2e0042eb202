// The audio-file writer, whose blocks go to the file on a thread of its own: every frame arrives
// in order however the writes are cut, nothing is at the final name before the commit, and a
// block the file refuses (here: the process's file-size limit reached) fails the commit and
// leaves neither the file nor its temporary.
#include "media/audio_file.h"
#include "media/output_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// More blocks' worth of raw 48 kHz stereo s16 than the writer lets wait, in ragged writes.
constexpr size_t FrameBytes = 4;
constexpr size_t Frames =
    (cvmedia::AudioFileWriter::MaxQueuedBlocks + 4) * cvmedia::AudioFileWriter::FileBlockBytes / FrameBytes +
    777;

std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> bytes(Frames * FrameBytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 509);
    }
    return bytes;
}

std::filesystem::path TemporaryName(const std::filesystem::path& path) {
    return cvmedia::TemporaryPathFor(path.string());
}

// Writes the whole pattern; false as soon as a write reports a failure.
bool WriteRagged(cvmedia::AudioFileWriter& writer, const std::vector<uint8_t>& bytes) {
    const size_t cuts[] = {1, 333, 4096, 17, 20000};
    for (size_t frame = 0, turn = 0; frame < Frames; ++turn) {
        const size_t count = std::min(cuts[turn % std::size(cuts)], Frames - frame);
        if (!writer.Write(&bytes[frame * FrameBytes], count)) {
            return false;
        }
        frame += count;
    }
    return true;
}

const cvhost::ClientFormat Format{48000, 2, cvhost::SampleKind::Pcm16};

TEST(AudioFileWriter, EveryFrameReachesTheFileInOrderAndOnlyAtTheCommit) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("cv_writer_order_" + std::to_string(::getpid()) + ".raw");
    const std::vector<uint8_t> bytes = Pattern();
    {
        cvmedia::AudioFileWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path.string(), Format, &error)) << error;
        ASSERT_TRUE(WriteRagged(writer, bytes));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(std::filesystem::exists(TemporaryName(path)));
        ASSERT_TRUE(writer.Commit(&error)) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(TemporaryName(path)));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> read(bytes.size() + 1);
    const size_t got = std::fread(read.data(), 1, read.size(), file);
    std::fclose(file);
    read.resize(got);
    EXPECT_TRUE(read == bytes) << "read " << got << " of " << bytes.size() << " bytes";
    std::filesystem::remove(path);
}

TEST(AudioFileWriter, ABlockTheFileRefusesFailsTheCommitAndLeavesNoFile) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("cv_writer_refused_" + std::to_string(::getpid()) + ".raw");
    const std::vector<uint8_t> bytes = Pattern();
    // The file may not grow past 256 KiB: writes beyond fail with EFBIG instead of a signal.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    bool committed = true;
    std::string error;
    {
        cvmedia::AudioFileWriter writer;
        if (writer.Open(path.string(), Format, &error)) {
            WriteRagged(writer, bytes); // may or may not see the failure yet
            committed = writer.Commit(&error);
        }
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(committed);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(TemporaryName(path)));
}

} // namespace
