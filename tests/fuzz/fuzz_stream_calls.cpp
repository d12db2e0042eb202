// Fuzz target: sequences of stream calls (packets, positions, render packets, capture packets,
// states, time and timer lateness, device release and prepare) on both cable builds, each checked
// by the simulator's model and invariants. Every 16 bytes of input are one step; a violated
// invariant aborts with the problem and the steps that led to it. One world serves the whole run,
// reset between inputs (every stream closed, both devices prepared, the ledgers checked), since
// loading and starting two drivers costs far more than an input's steps.
#include "sim_steps.h"
#include "sim_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
    // Time and lateness in counter units stay below 100 ms so that a step stays cheap.
    if (step.Kind == cablesim::StepKind::AdvanceTime || step.Kind == cablesim::StepKind::InjectLateness) {
        d %= 1000000;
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

// Never destroyed: at exit the simulation's per-thread state is gone before static objects go, so
// the world could not be finished then. Each input's reset already checked what Finish would.
cablesim::World& TheWorld() {
    static cablesim::World* world = new cablesim::World;
    return *world;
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
    return 0;
}
