// `corvane route --fast` of one render stream into four recordings at mixed rates and formats,
// over a 60-second input, files on disk. Reported per run:
//   audio_x      seconds of audio moved per second of wall time;
//   host_share   the share of wall time outside the driver's engine callbacks and the simulated
//                platform calls they make (the host: clients, files, reports);
//   driver_us_per_ms  wall time inside the driver's callbacks per engine millisecond;
//   host_us_per_ms    the rest of the wall time per engine millisecond: the host's own work, which
//                     unlike host_share does not grow as the driver gets faster; and
//   driver_cap_x      the speed that alone allows (1000 / driver_us_per_ms): the floor the
//                     host's share is measured against, in the same run.
#include "route.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

constexpr int InputRate = 16000;
constexpr int InputSeconds = 60;

// A 16 kHz mono 16-bit input of two tones, written once per process.
std::filesystem::path MakeInput(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / "input.wav";
    SF_INFO info{};
    info.samplerate = InputRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> block(InputRate);
    for (int second = 0; second < InputSeconds; ++second) {
        for (int i = 0; i < InputRate; ++i) {
            const double t = static_cast<double>(second * InputRate + i) / InputRate;
            block[static_cast<size_t>(i)] = static_cast<short>(8000 * std::sin(2 * M_PI * 440 * t) +
                                                               4000 * std::sin(2 * M_PI * 1250 * t));
        }
        sf_writef_short(file, block.data(), InputRate);
    }
    sf_close(file);
    return path;
}

void BM_RouteFastMix(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("cv-bench-route-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    corvane::RouteOptions options;
    options.Play = MakeInput(folder).string();
    options.Records = {
        (folder / "wide.wav").string() + ":48000:2:f32", (folder / "voice.wav").string() + ":24000:1:s16",
        (folder / "mid.flac").string() + ":16000:2:s24", (folder / "mono.wav").string() + ":48000:1:s32"};
    options.Quiet = true;
    options.Overwrite = true; // every iteration writes the same recordings
    corvane::RouteTiming total;
    for (auto _ : state) {
        corvane::RouteTiming timing;
        if (corvane::RunRoute(options, &timing) != 0) {
            state.SkipWithError("route failed");
            break;
        }
        state.SetIterationTime(timing.WallSeconds);
        total.WallSeconds += timing.WallSeconds;
        total.DriverSeconds += timing.DriverSeconds;
        total.AudioSeconds += timing.AudioSeconds;
        total.EngineMs += timing.EngineMs;
    }
    if (total.WallSeconds > 0) {
        const double driverUsPerMs = total.DriverSeconds * 1e6 / static_cast<double>(total.EngineMs);
        state.counters["audio_x"] = total.AudioSeconds / total.WallSeconds;
        state.counters["host_share"] = 1.0 - total.DriverSeconds / total.WallSeconds;
        state.counters["driver_us_per_ms"] = driverUsPerMs;
        state.counters["host_us_per_ms"] =
            (total.WallSeconds - total.DriverSeconds) * 1e6 / static_cast<double>(total.EngineMs);
        state.counters["driver_cap_x"] = 1000.0 / driverUsPerMs;
    }
    std::filesystem::remove_all(folder);
}

// The simulated platform keeps all its checks on, as in every test.
BENCHMARK(BM_RouteFastMix)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
