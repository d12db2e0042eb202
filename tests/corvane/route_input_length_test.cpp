// An input is reported for what it is: a stream with no length of its own (a FIFO) plays until it
// ends and is called a stream, never given a length read off a header it cannot seek back to; a
// file whose data ends before its header says is named with how much is missing; a whole file
// gets neither remark.
#include "corvane_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

using namespace corvanetest::documented_exit;

constexpr uint64_t InputFrames = 48000; // one second

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(RouteInputLength, StreamsAndShortFilesAreReportedForWhatTheyAre) {
    corvanetest::ScratchFolder folder;
    const ClientFormat format = {48000, 2, SampleKind::Pcm16};
    std::vector<uint8_t> audio(InputFrames * format.BlockAlign());
    for (size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    corvanetest::WriteAudio(folder / "whole.wav", corvanetest::SndFormat("wav", SampleKind::Pcm16), format,
                            audio);
    corvanetest::WriteAudio(folder / "whole.aiff", corvanetest::SndFormat("aiff", SampleKind::Pcm16), format,
                            audio);
    const std::vector<uint8_t> wav = ReadBytes(folder / "whole.wav");
    const std::vector<uint8_t> aiff = ReadBytes(folder / "whole.aiff");
    // Cut so that 30000 of the 48000 frames the headers declare are gone.
    const size_t cut = 30000 * format.BlockAlign();
    WriteBytes(folder / "short.wav",
               std::vector<uint8_t>(wav.begin(), wav.end() - static_cast<ptrdiff_t>(cut)));
    WriteBytes(folder / "short.aiff",
               std::vector<uint8_t>(aiff.begin(), aiff.end() - static_cast<ptrdiff_t>(cut)));
    ASSERT_EQ(::mkfifo((folder / "stream.wav").c_str(), 0600), 0);

    const struct {
        const char* Input;
        bool Fifo;
        uint64_t FramesIn;
        bool LengthKnown;
        uint64_t Missing;
        const char* Says; // on standard output; empty: neither remark
    } cases[] = {
        {"whole.wav", false, InputFrames, true, 0, ""},
        {"short.wav", false, 18000, true, 30000,
         "short.wav ends 30000 frames (0.625 s) before its header says: it declares 48000 frames and holds "
         "18000"},
        {"short.aiff", false, 18000, true, 30000,
         "short.aiff ends 30000 frames (0.625 s) before its header says"},
        {"stream.wav", true, InputFrames, false, 0, "a stream of no known length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        std::thread writer;
        if (c.Fifo) {
            // A writer that feeds one second of audio and closes, as a producer in a pipeline would.
            writer = std::thread([&] {
                const int fd = ::open((folder / c.Input).c_str(), O_WRONLY);
                ASSERT_GE(fd, 0);
                size_t done = 0;
                while (done < wav.size()) {
                    const ssize_t put = ::write(fd, wav.data() + done, wav.size() - done);
                    ASSERT_GT(put, 0);
                    done += static_cast<size_t>(put);
                }
                ::close(fd);
            });
        }
        const corvanetest::RunResult result = corvanetest::RunCorvane(
            {"route", "--play", c.Input, "--record", "out.wav", "-y", "--json", "r.json"}, folder.Path());
        if (writer.joinable()) {
            writer.join();
        }
        EXPECT_EQ(result.ExitCode, ExitClean) << result.Err;
        const nlohmann::json report = nlohmann::json::parse(std::ifstream(folder / "r.json"));
        EXPECT_EQ(report["input"]["frames"].get<uint64_t>(), c.FramesIn);
        EXPECT_EQ(report["input"]["length_known"].get<bool>(), c.LengthKnown);
        EXPECT_EQ(report["input"]["frames_missing"].get<uint64_t>(), c.Missing);
        // The recording is a whole copy of what there was.
        EXPECT_EQ(report["recordings"][0]["frames_written"].get<uint64_t>(), c.FramesIn);
        const std::string text = result.Out + result.Err;
        if (std::string(c.Says).empty()) {
            EXPECT_EQ(text.find("before its header says"), std::string::npos) << text;
            EXPECT_EQ(text.find("no known length"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(c.Says), std::string::npos) << text;
        }
    }
}

} // namespace
