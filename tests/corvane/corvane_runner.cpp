/*
 * Starts the corvane program in a forked child that works in the given folder, with standard
 * output and error sent to hidden files there, and optionally standard input read from a file and
 * a cap on file size. The parent may send a signal after a delay, or once a temporary recording
 * passes a byte count. It then waits for the child and collects the exit code and both outputs.
 * ScratchFolder makes a unique temporary folder and removes it and its contents when destroyed.
 * SndFormat, WriteAudio and ReadAudio convert between libsndfile files and interleaved
 * little-endian frame bytes, for 16-, 24- and 32-bit integers and 32-bit floats.
 */
#include "corvane_runner.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvanetest {

namespace {

// Reads the whole file as text; a file that is missing gives an empty string, because the stream
// simply fails.
std::string Slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

RunResult RunCorvane(const std::vector<std::string>& args, const std::filesystem::path& folder,
                     const RunOptions& options) {
    const std::filesystem::path outPath = folder / ".stdout";
    const std::filesystem::path errPath = folder / ".stderr";
    const pid_t child = ::fork();
    // After fork the child uses only _exit. Exit 126 marks a failed setup and 127 a failed execv,
    // which keeps them apart from the program's documented codes.
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        // Both files are truncated, so output left by an earlier run in the same folder never
        // reaches Out or Err.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (options.StandardInput) {
            const int in = ::open(options.StandardInput->c_str(), O_RDONLY);
            ::dup2(in, STDIN_FILENO);
        }
        // SIGXFSZ is ignored, so a write past the limit returns an error to the program instead of
        // killing it. The soft and hard limits are equal.
        if (options.FileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*options.FileSizeLimit, *options.FileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(126);
            }
        }
        // argv[0] is the program path, then each of args, then the null pointer that execv
        // requires to end the list.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CV_CORVANE));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(CV_CORVANE, argv.data());
        ::_exit(127);
    }
    RunResult result;
    // This timed signal is independent of the recording watch below; if both are set, Signal is
    // sent twice.
    if (options.SignalAfter) {
        std::this_thread::sleep_for(*options.SignalAfter);
        ::kill(child, options.Signal);
    }
    if (options.InterruptRecording) {
        // The name includes the child's pid. For example, recording a.wav from pid 4242 is watched
        // as .a.wav.corvane-partial-4242 in folder.
        const std::filesystem::path partial =
            folder / ("." + *options.InterruptRecording + ".corvane-partial-" + std::to_string(child));
        // file_size reports a missing file through code instead of throwing, so polls made before
        // the program creates the file count as not grown. The size must be strictly greater than
        // InterruptAfterBytes.
        const auto grown = [&] {
            std::error_code code;
            const uintmax_t size = std::filesystem::file_size(partial, code);
            return !code && size > options.InterruptAfterBytes;
        };
        // Bounded only so that a broken program cannot hang the test forever.
        for (int i = 0; i < 6000 && !grown(); ++i) {
            // WNOHANG lets the poll notice a child that has already exited without blocking. 6000
            // polls of 10 ms cap the wait at about one minute.
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                result.Out = Slurp(outPath);
                result.Err = Slurp(errPath);
                ADD_FAILURE() << "corvane ended before it could be interrupted: " << result.Err;
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, options.Signal);
    }
    // This blocking wait reaps the child whether or not a signal was sent.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A death by signal is reported as 128 plus the signal number, so SIGINT (2) gives 130, the
    // documented interrupted code.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.Out = Slurp(outPath);
    result.Err = Slurp(errPath);
    // The output files are removed only after they are read, so Entries afterwards shows just what
    // the program left.
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return result;
}

// mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder. A failure is
// reported as a test failure, not thrown.
ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

// The error_code overload keeps the destructor from throwing if removal fails.
ScratchFolder::~ScratchFolder() {
    std::error_code code;
    std::filesystem::remove_all(path_, code);
}

// Sorting lets tests compare against a fixed list whatever order the directory returns.
std::vector<std::string> ScratchFolder::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Any other kind becomes float, and any other container becomes headerless little-endian raw; for
// example ("flac", Pcm24) gives SF_FORMAT_FLAC | SF_FORMAT_PCM_24.
int SndFormat(const std::string& container, cvhost::SampleKind kind) {
    const int subtype = kind == cvhost::SampleKind::Pcm16   ? SF_FORMAT_PCM_16
                        : kind == cvhost::SampleKind::Pcm24 ? SF_FORMAT_PCM_24
                        : kind == cvhost::SampleKind::Pcm32 ? SF_FORMAT_PCM_32
                                                            : SF_FORMAT_FLOAT;
    const int major = container == "wav"     ? SF_FORMAT_WAV
                      : container == "wavex" ? SF_FORMAT_WAVEX
                      : container == "flac"  ? SF_FORMAT_FLAC
                      : container == "aiff"  ? SF_FORMAT_AIFF
                                             : SF_FORMAT_RAW | SF_ENDIAN_LITTLE;
    return major | subtype;
}

void WriteAudio(const std::filesystem::path& path, int sndFormat, const cvhost::ClientFormat& format,
                const std::vector<uint8_t>& frames) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(format.SampleRate);
    info.channels = static_cast<int>(format.Channels);
    info.format = sndFormat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT returns from this void function, so nothing is written when the file cannot be
    // opened.
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    // samples counts single channel values and count counts whole frames; 960 bytes of stereo s16
    // are 480 samples and 240 frames.
    const size_t samples = frames.size() / format.BytesPerSample();
    const sf_count_t count = static_cast<sf_count_t>(frames.size() / format.BlockAlign());
    sf_count_t put = 0;
    if (format.Kind == cvhost::SampleKind::Float32) {
        std::vector<float> values(samples);
        std::memcpy(values.data(), frames.data(), frames.size());
        put = sf_writef_float(file, values.data(), count);
    } else {
        // libsndfile's int is left-justified whatever the file's width.
        const uint32_t width = format.BytesPerSample();
        std::vector<int> values(samples);
        for (size_t i = 0; i < samples; ++i) {
            uint32_t value = 0;
            for (uint32_t b = 0; b < width; ++b) {
                // Each little-endian sample goes into the top bytes of a 32-bit int. For s24, the
                // bytes 12 34 56 land at bits 8, 16 and 24 and give 0x56341200, so the sign sits
                // in bit 31.
                value |= static_cast<uint32_t>(frames[i * width + b]) << (8 * (4 - width + b));
            }
            values[i] = static_cast<int>(value);
        }
        put = sf_writef_int(file, values.data(), count);
    }
    EXPECT_EQ(put, count);
    sf_close(file);
}

AudioData ReadAudio(const std::filesystem::path& path) {
    AudioData data;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // On failure an empty AudioData with zero Frames is returned after the failure is recorded.
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return data;
    }
    // Any subtype other than the three PCM widths is read as Float32, and libsndfile converts it
    // to float.
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    data.Format.SampleRate = static_cast<uint32_t>(info.samplerate);
    data.Format.Channels = static_cast<uint32_t>(info.channels);
    data.Format.Kind = subtype == SF_FORMAT_PCM_16   ? cvhost::SampleKind::Pcm16
                       : subtype == SF_FORMAT_PCM_24 ? cvhost::SampleKind::Pcm24
                       : subtype == SF_FORMAT_PCM_32 ? cvhost::SampleKind::Pcm32
                                                     : cvhost::SampleKind::Float32;
    data.Frames = static_cast<uint64_t>(info.frames);
    const size_t samples = static_cast<size_t>(info.frames) * data.Format.Channels;
    const uint32_t width = data.Format.BytesPerSample();
    data.Bytes.resize(samples * width);
    if (data.Format.Kind == cvhost::SampleKind::Float32) {
        std::vector<float> values(samples);
        EXPECT_EQ(sf_readf_float(file, values.data(), info.frames), info.frames);
        std::memcpy(data.Bytes.data(), values.data(), data.Bytes.size());
    } else {
        std::vector<int> values(samples);
        EXPECT_EQ(sf_readf_int(file, values.data(), info.frames), info.frames);
        for (size_t i = 0; i < samples; ++i) {
            const uint32_t value = static_cast<uint32_t>(values[i]);
            for (uint32_t b = 0; b < width; ++b) {
                // Reverses the packing in WriteAudio: the top width bytes of each int are written
                // back least significant first, and the low bytes are dropped.
                data.Bytes[i * width + b] = static_cast<uint8_t>(value >> (8 * (4 - width + b)));
            }
        }
    }
    sf_close(file);
    return data;
}

} // namespace corvanetest
