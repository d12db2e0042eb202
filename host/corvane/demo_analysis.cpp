/*
 * Analyses one recording in two streaming passes over the file, so memory stays at about one piece
 * of audio. The first pass reads 16384-frame pieces to learn the format, the frame count and the
 * first and last sounding frames. A 20 ms margin is then trimmed from each end of the sound, and
 * the rest is cut into whole 100 ms blocks. The second pass reads block-sized pieces, gathers
 * samples from the trimmed start and fits both tones to every block on every channel. Per-channel
 * medians, the worst signal-to-residual figure, peak and RMS are built from the results, and
 * Problem keeps the first failure found.
 */
#include "demo_analysis.h"

#include "media/audio_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace corvane {

namespace {

// An amplitude of 1e-3 of full scale is -60 dBFS by ToDbfs; it is passed to FindSoundingSpan to
// decide which frames sound.
constexpr double SoundThreshold = 1e-3;
// 0.02 s is 960 frames at 48 kHz and 320 at 16 kHz, trimmed from each end of the sound.
constexpr double EdgeMarginSeconds = 0.02;
// One block is 0.1 s: 4800 frames at 48 kHz, 2400 at 24 kHz and 1600 at 16 kHz.
constexpr double BlockSeconds = 0.1;
constexpr double AmplitudeTolerance = 0.005; // of full scale
constexpr double MinimumSnrDb = 60.0;

// Takes a copy so sorting leaves the caller's order alone; an even count gives the upper middle
// value, so {1, 2, 3, 4} gives 3, and an empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Mono expects each tone at half its amplitude (0.25 for 0.5); in stereo, channel 0 carries only
// the first tone and every other channel only the second, in the order of the frequency list.
std::vector<double> ExpectedAmplitudes(const cvhost::StereoTones& tones, uint32_t channels,
                                       uint32_t channel) {
    if (channels == 1) {
        return {tones.Left.Amplitude / 2, tones.Right.Amplitude / 2};
    }
    return channel == 0 ? std::vector<double>{tones.Left.Amplitude, 0.0}
                        : std::vector<double>{0.0, tones.Right.Amplitude};
}

// Reads the recording from its first frame in pieces of `frames` frames, decoded to samples, and
// hands each piece with the index of its first frame to `take`, which returns false to stop.
bool ReadInPieces(const std::string& path, size_t frames, CaptureVerdict* verdict,
                  const std::function<bool(uint64_t first, const std::vector<double>& samples)>& take) {
    cvmedia::AudioFileReader reader;
    std::string error;
    // An unopenable file leaves Format untouched and sets Problem to the reader's error.
    if (!reader.Open(path, std::nullopt, &error)) {
        verdict->Problem = error;
        return false;
    }
    // Set before any audio is read, so the caller knows the format even when a later read fails.
    verdict->Format = reader.Format();
    const uint32_t frameBytes = reader.Format().BlockAlign();
    std::vector<uint8_t> bytes(frames * frameBytes);
    uint64_t first = 0;
    for (;;) {
        // A piece is whole unless the file ends: Read may return less than asked at a time.
        size_t filled = 0;
        while (filled < bytes.size()) {
            const size_t got = reader.Read(bytes.data() + filled, bytes.size() - filled);
            if (got == 0) {
                break;
            }
            filled += got;
        }
        // A read failure ends either pass with the reader's message, even if part of a piece was
        // already filled.
        if (reader.Failed()) {
            verdict->Problem = path + ": " + reader.Failure();
            return false;
        }
        // Nothing more to read: the end of the file ends the pass successfully.
        if (filled == 0) {
            return true;
        }
        // Only the filled bytes are decoded, so a short final piece yields only the frames it
        // really holds.
        const std::vector<uint8_t> piece(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(filled));
        if (!take(first, cvhost::DecodeFrames(piece, reader.Format()))) {
            return true;
        }
        // Advances by whole frames, which keeps `first` equal to the file index of the next
        // piece's first frame.
        first += filled / frameBytes;
    }
}

} // namespace

// 0.5 gives about -6.02 dBFS; zero or a negative value gives -999 so that silence still prints as
// a number.
double ToDbfs(double amplitude) {
    return amplitude > 0 ? 20.0 * std::log10(amplitude) : -999.0;
}

// Returns early with Problem set and Blocks left at 0 when the file cannot be read, is silent or
// has less than one block of sound.
CaptureVerdict AnalyseRecording(const std::string& path, const cvhost::StereoTones& tones) {
    CaptureVerdict verdict;
    // First pass: where the sound is.
    constexpr size_t ScanFrames = 16384;
    const bool scanned =
        ReadInPieces(path, ScanFrames, &verdict, [&](uint64_t first, const std::vector<double>& samples) {
            const uint32_t channels = verdict.Format.Channels;
            size_t from = 0;
            size_t to = 0;
            // The first piece with sound fixes FirstSoundingFrame; every later piece with sound
            // moves LastSoundingFrame on.
            if (cvhost::FindSoundingSpan(samples, channels, SoundThreshold, &from, &to)) {
                if (!verdict.Sounding) {
                    verdict.FirstSoundingFrame = first + from;
                }
                verdict.Sounding = true;
                verdict.LastSoundingFrame = first + to;
            }
            // Each piece moves the total to its own end, so after the pass it is the file's frame
            // count.
            verdict.Frames = first + samples.size() / channels;
            return true;
        });
    if (!scanned) {
        return verdict;
    }
    if (!verdict.Sounding) {
        verdict.Problem = "nothing but silence arrived";
        return verdict;
    }
    const cvhost::ClientFormat format = verdict.Format;
    const size_t margin = static_cast<size_t>(EdgeMarginSeconds * format.SampleRate);
    const size_t block = static_cast<size_t>(BlockSeconds * format.SampleRate);
    const uint64_t begin = verdict.FirstSoundingFrame + margin;
    // Guards against unsigned wrap-around when the sound ends within the margin of the file's
    // start.
    const uint64_t end = verdict.LastSoundingFrame > margin ? verdict.LastSoundingFrame - margin : 0;
    if (end < begin + block) {
        verdict.Problem = "less than one block of sound to analyse";
        return verdict;
    }
    // For example, 16 kHz mono with sound from frame 800 to 32800: margin 320, block 1600, begin
    // 1120, end 32480, so 31360 frames give 19 blocks and 30400 analysed frames; the rest is
    // ignored.
    verdict.Blocks = (end - begin) / block;
    verdict.AnalysedFrames = verdict.Blocks * block;

    // Second pass: the tones fitted block by block. Blocks are counted from `begin`, so the file is
    // read in pieces of one block that start there (the piece before it is shortened to end there).
    const std::vector<double> frequencies = {tones.Left.FrequencyHz, tones.Right.FrequencyHz};
    std::vector<std::vector<std::vector<double>>> amplitudes(
        format.Channels, std::vector<std::vector<double>>(frequencies.size()));
    std::vector<std::vector<double>> snrs(format.Channels);
    std::vector<double> peaks(format.Channels, 0.0);
    std::vector<double> squares(format.Channels, 0.0);
    std::vector<double> pending; // samples from `begin` not yet making a whole block
    size_t fitted = 0;
    // Fits one whole block starting at file frame `firstFrame`; a block is clean only if every
    // channel passes both checks.
    const auto fitBlock = [&](const std::vector<double>& samples, uint64_t firstFrame) {
        bool clean = true;
        for (uint32_t channel = 0; channel < format.Channels; ++channel) {
            const cvhost::ToneFit fit =
                cvhost::FitTones(samples, format.Channels, channel, format.SampleRate, frequencies, 0, block);
            const cvhost::ChannelLevels levels =
                cvhost::MeasureChannel(samples, format.Channels, channel, 0, block);
            peaks[channel] = std::max(peaks[channel], levels.Peak);
            // RMS squared times the block length is that block's sum of squares, so the RMS over
            // all blocks can be rebuilt at the end.
            squares[channel] += levels.Rms * levels.Rms * static_cast<double>(block);
            const std::vector<double> expected = ExpectedAmplitudes(tones, format.Channels, channel);
            snrs[channel].push_back(fit.SnrDb);
            // A later failing tone overwrites an earlier one's text, and the signal-to-residual
            // message is used only when no amplitude is out of range.
            char problem[160] = "";
            for (size_t k = 0; k < frequencies.size(); ++k) {
                amplitudes[channel][k].push_back(fit.Amplitudes[k]);
                // With 0.5 expected, a measured 0.494 is off by 0.006, more than 0.005, so the
                // block is unclean.
                if (std::abs(fit.Amplitudes[k] - expected[k]) > AmplitudeTolerance) {
                    std::snprintf(problem, sizeof(problem),
                                  "block at %.1f s, channel %u: %.0f Hz at %.4f, want %.4f",
                                  static_cast<double>(firstFrame) / format.SampleRate, channel,
                                  frequencies[k], fit.Amplitudes[k], expected[k]);
                }
            }
            if (fit.SnrDb < MinimumSnrDb && problem[0] == '\0') {
                std::snprintf(problem, sizeof(problem),
                              "block at %.1f s, channel %u: signal-to-residual %.1f dB",
                              static_cast<double>(firstFrame) / format.SampleRate, channel, fit.SnrDb);
            }
            if (problem[0] != '\0') {
                clean = false;
                // Only the recording's first problem is kept.
                if (verdict.Problem.empty()) {
                    verdict.Problem = problem;
                }
            }
        }
        verdict.CleanBlocks += clean ? 1 : 0;
    };
    const size_t blockSamples = block * format.Channels;
    const bool fittedAll =
        ReadInPieces(path, block, &verdict, [&](uint64_t first, const std::vector<double>& samples) {
            const uint64_t frames = samples.size() / format.Channels;
            // Pieces that end at or before `begin` are skipped whole.
            if (first + frames <= begin) {
                return true;
            }
            // For the piece that crosses `begin`, its leading frames are dropped: with begin 1120
            // and pieces of 1600 frames, the first piece keeps only its last 480 frames.
            const size_t skip = first < begin ? static_cast<size_t>(begin - first) * format.Channels : 0;
            pending.insert(pending.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
            // Stops at the block count from the first pass, so sound past `end` is never fitted.
            while (pending.size() >= blockSamples && fitted < verdict.Blocks) {
                const std::vector<double> whole(pending.begin(),
                                                pending.begin() + static_cast<std::ptrdiff_t>(blockSamples));
                fitBlock(whole, begin + fitted * block);
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(blockSamples));
                ++fitted;
            }
            // Returning false stops the read once every block has been fitted.
            return fitted < verdict.Blocks;
        });
    // Fewer blocks than the first pass counted means the file shrank or could no longer be read
    // between the passes.
    if (!fittedAll || fitted != verdict.Blocks) {
        if (verdict.Problem.empty()) {
            verdict.Problem = "the recording changed while it was read";
        }
        return verdict;
    }
    for (uint32_t channel = 0; channel < format.Channels; ++channel) {
        ChannelVerdict result;
        result.Levels.Peak = peaks[channel];
        // Total sum of squares divided by the analysed frames gives the RMS over all blocks
        // together.
        result.Levels.Rms = std::sqrt(squares[channel] / static_cast<double>(verdict.AnalysedFrames));
        result.Expected = ExpectedAmplitudes(tones, format.Channels, channel);
        for (size_t k = 0; k < frequencies.size(); ++k) {
            result.Measured.push_back(Median(amplitudes[channel][k]));
        }
        result.MedianSnrDb = Median(snrs[channel]);
        // There is at least one block here, so the list of figures is never empty.
        result.WorstSnrDb = *std::min_element(snrs[channel].begin(), snrs[channel].end());
        verdict.Channels.push_back(result);
    }
    return verdict;
}

} // namespace corvane
