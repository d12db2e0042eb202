// Fuzz target: sequences of stream calls (packets, positions, render packets, capture packets,
// states, time and timer lateness, device release and prepare) on both cable builds, each checked
// by the simulator's model and invariants. Every 16 bytes of input are one step; a violated
// invariant aborts with the problem and the steps that led to it. One world serves the whole run,
// reset between inputs (every stream closed, both devices prepared, the ledgers checked), since
// loading and starting two drivers costs far more than an input's steps.
//
// Leaks: libFuzzer checks for a leak after every input that allocated more than it freed, by running
// it again and scanning the whole heap. A kept world's histories (timer starts and firings, the
// tombstones of circuit inits made by each device prepare) grow across inputs, so that would be a
// third of all inputs at about 25 ms each. scripts/fuzz.sh therefore runs this target with
// -detect_leaks=0, and the target scans for leaks itself every LeakScanInterval inputs; the
// LeakSanitizer check at exit runs as well.
#include "sim_steps.h"
#include "sim_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define CV_FUZZ_SCANS_FOR_LEAKS 1
// A scan of the whole heap cost a twentieth of the run at 1024; a leak is found as surely at this
// interval, only named with a wider span of inputs.
constexpr unsigned long long LeakScanInterval = 4096;

// The address sanitizer keeps 256 MB of freed heap unusable by default, so every allocation lands
// on memory that has left the caches and often on a page never touched: a fifth of this target's
// time. An input frees about 60 KB of heap on average and 0.4 MB at most (measured over 12,833
// inputs), so 32 MB still holds every block freed in the last few hundred inputs, for a
// use-after-free to be caught. The pool blocks the driver frees wait in the special pool's own
// quarantine, whatever this says.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}
#endif
#endif

namespace {

constexpr size_t BytesPerStep = 16;
constexpr size_t MostSteps = 64;
constexpr uint8_t KindCount = static_cast<uint8_t>(cablesim::StepKind::OpenStream) + 1;

cablesim::Step Decode(const uint8_t* bytes) {
    cablesim::Step step;
    step.Kind = static_cast<cablesim::StepKind>(bytes[0] % KindCount);
    step.Build = bytes[1] & 1;
    step.Stream = (bytes[1] >> 1) & 7;
    uint16_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    std::memcpy(&a, bytes + 2, 2);
    std::memcpy(&b, bytes + 4, 2);
    std::memcpy(&c, bytes + 6, 4);
    step.A = a;
    step.B = b;
    step.C = c;
    uint64_t d = 0;
    std::memcpy(&d, bytes + 10, 6);
    // Time and lateness in counter units stay below 100 ms so that a step stays cheap. An advance
    // is also halved zero to three times, as its third byte (unused by this kind) says: the engine
    // works through every millisecond advanced, which was a fifth of this target's time, and the
    // interplay of calls and ticks lies within a few ms. 100 ms stays one step away, for drains of
    // long packets; lateness is not scaled, since a late firing runs at most the engine's
    // catch-up limit (4 ms) and skips the rest, whatever its size.
    if (step.Kind == cablesim::StepKind::AdvanceTime || step.Kind == cablesim::StepKind::InjectLateness) {
        d %= 1000000;
    }
    if (step.Kind == cablesim::StepKind::AdvanceTime) {
        d >>= bytes[2] & 3;
    }
    if (step.Kind == cablesim::StepKind::FaultedCall) {
        step.A = 1 + a % 8;
    }
    step.D = d;
    return step;
}

} // namespace

namespace {

[[noreturn]] void Violated(const cablesim::World& world, const std::vector<cablesim::Step>& steps) {
    std::fprintf(stderr, "invariant violated: %s\nsteps:\n", world.Problem().c_str());
    for (const cablesim::Step& step : steps) {
        std::fprintf(stderr, "  %s\n", cablesim::Describe(step).c_str());
    }
    std::abort();
}

// Finished at exit by a thread-local owner: the thread's simulation state is made before the owner
// and so outlives it, while the simulation's own static registries are still whole (see
// fuzz_format_offer.cpp). Finish unloads both builds and checks that nothing was left behind.
struct WorldOwner {
    cablesim::World* Kept = new cablesim::World;
    ~WorldOwner() {
        if (!Kept->Finish()) {
            Violated(*Kept, {});
        }
        delete Kept;
    }
};

cablesim::World& TheWorld() {
    thread_local WorldOwner owner;
    return *owner.Kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<cablesim::Step> steps;
    for (size_t offset = 0; offset + BytesPerStep <= size && steps.size() < MostSteps;
         offset += BytesPerStep) {
        steps.push_back(Decode(data + offset));
    }
    cablesim::World& world = TheWorld();
    for (const cablesim::Step& step : steps) {
        if (!world.Execute(step)) {
            Violated(world, steps);
        }
    }
    if (!world.Reset()) {
        Violated(world, steps);
    }
#ifdef CV_FUZZ_SCANS_FOR_LEAKS
    static unsigned long long inputs = 0;
    if (++inputs % LeakScanInterval == 0 && __lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "memory leaked within inputs %llu to %llu of this run\n",
                     inputs - LeakScanInterval + 1, inputs);
        std::abort();
    }
#endif
    return 0;
}
