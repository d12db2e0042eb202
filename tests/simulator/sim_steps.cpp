/*
 * Turns a seed into a reproducible list of simulator steps. GenerateSteps starts with a fixed
 * prefix that brings up a render and a capture stream on each build. It then appends count steps
 * that Draw takes from one Random seeded with the seed, so the same seed and count always give the
 * same list. Draw fills every operand with raw random numbers, then picks the kind by weight and
 * replaces the operands whose range matters. Describe prints a step for reports, using KindName
 * for the kind.
 */
#include "sim_steps.h"

#include <cstdio>

namespace cablesim {
namespace {

// Counter units of the simulated clock (10 MHz).
constexpr uint64_t CountsPerMs = 10000;

Step Draw(Random& random) {
    Step step;
    step.Build = static_cast<uint8_t>(random.Below(2));
    // Slot 0 or 1 sixty percent of the time and otherwise 0 to 5, so the slots the prefix fills
    // are hit most.
    step.Stream = static_cast<uint8_t>(random.Chance(60) ? random.Below(2) : random.Below(6));
    // Operands are drawn before the kind, so each kind's handler gets raw values and reduces them
    // itself.
    step.A = static_cast<uint32_t>(random.Next());
    step.B = static_cast<uint32_t>(random.Next());
    step.C = static_cast<uint32_t>(random.Next());
    step.D = random.Next();
    // Weights: time and render packets most, state changes often, PnP and faults rarely; opening a
    // working stream now and then keeps streams running through long runs.
    const uint32_t roll = random.Below(100);
    // Out of 100: advance 22, set-render-packet 17, run 7, create and get-capture-packet 6 each,
    // open, allocate and prepare 5 each, pause, lateness and faults 4 each, release, free, delete
    // and prepare-device 3 each, latency 2 and release-device 1.
    if (roll < 22) {
        step.Kind = StepKind::AdvanceTime;
        // Mostly under 12 ms (120000 counter units), and now and then up to 60 ms.
        step.D = random.Chance(80) ? random.Below(12 * CountsPerMs) : random.Below(60 * CountsPerMs);
    } else if (roll < 39) {
        step.Kind = StepKind::SetRenderPacket;
    } else if (roll < 45) {
        step.Kind = StepKind::CreateStream;
    } else if (roll < 50) {
        step.Kind = StepKind::OpenStream;
    } else if (roll < 55) {
        step.Kind = StepKind::AllocatePackets;
    } else if (roll < 60) {
        step.Kind = StepKind::Prepare;
    } else if (roll < 67) {
        step.Kind = StepKind::Run;
    } else if (roll < 71) {
        step.Kind = StepKind::Pause;
    } else if (roll < 74) {
        step.Kind = StepKind::Release;
    } else if (roll < 77) {
        step.Kind = StepKind::FreePackets;
    } else if (roll < 80) {
        step.Kind = StepKind::DeleteStream;
    } else if (roll < 86) {
        step.Kind = StepKind::GetCapturePacket;
    } else if (roll < 88) {
        step.Kind = StepKind::QueryLatencyAndDrm;
    } else if (roll < 92) {
        step.Kind = StepKind::InjectLateness;
        step.D = random.Below(12 * CountsPerMs);
    } else if (roll < 93) {
        step.Kind = StepKind::ReleaseDevice;
    } else if (roll < 96) {
        step.Kind = StepKind::PrepareDevice;
    } else {
        step.Kind = StepKind::FaultedCall;
        // Fails one of the first eight fallible calls, during one of three call kinds.
        step.A = 1 + random.Below(8);
        step.B = random.Below(3);
    }
    return step;
}

// The "?" result covers kind values outside the enumeration, such as a fuzz input can carry.
const char* KindName(StepKind kind) {
    switch (kind) {
        case StepKind::CreateStream:
            return "create";
        case StepKind::DeleteStream:
            return "delete";
        case StepKind::OpenStream:
            return "open";
        case StepKind::AllocatePackets:
            return "allocate";
        case StepKind::FreePackets:
            return "free";
        case StepKind::Prepare:
            return "prepare";
        case StepKind::Run:
            return "run";
        case StepKind::Pause:
            return "pause";
        case StepKind::Release:
            return "release";
        case StepKind::SetRenderPacket:
            return "set-render-packet";
        case StepKind::GetCapturePacket:
            return "get-capture-packet";
        case StepKind::QueryLatencyAndDrm:
            return "latency-drm";
        case StepKind::AdvanceTime:
            return "advance";
        case StepKind::InjectLateness:
            return "lateness";
        case StepKind::ReleaseDevice:
            return "release-device";
        case StepKind::PrepareDevice:
            return "prepare-device";
        case StepKind::FaultedCall:
            return "faulted-call";
    }
    return "?";
}

} // namespace

std::vector<Step> GenerateSteps(uint64_t seed, size_t count) {
    Random random(seed);
    std::vector<Step> steps;
    steps.reserve(count + 8);
    // Every run starts with a little of a working cable on each build, so that random steps meet
    // running streams early.
    // Build 0 opens a render stream and then a capture stream, build 1 the other way round; all
    // get two 10 ms packets, are prepared and run.
    for (uint8_t build = 0; build < 2; ++build) {
        for (uint8_t stream = 0; stream < 2; ++stream) {
            // A 0 takes the fixed first supported format and C 0 the default mode. B = build ^
            // stream makes slot 0 render and slot 1 capture on build 0, and the reverse on build
            // 1. Create fills the first free slot, so on a world with no streams they land in
            // slots 0 and 1 as numbered here.
            steps.push_back(
                {StepKind::CreateStream, build, stream, 0, static_cast<uint32_t>(build ^ stream), 0, 0});
        }
    }
    // A 0 and B 1 ask for two 10 ms packets. Every stream is allocated before any is prepared, and
    // every stream is prepared before any runs.
    for (StepKind kind : {StepKind::AllocatePackets, StepKind::Prepare, StepKind::Run}) {
        for (uint8_t build = 0; build < 2; ++build) {
            for (uint8_t stream = 0; stream < 2; ++stream) {
                steps.push_back({kind, build, stream, 0, 1, 0, 0});
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // The drawn steps follow the 16 prefix steps.
        steps.push_back(Draw(random));
    }
    return steps;
}

std::string Describe(const Step& step) {
    char text[160];
    std::snprintf(text, sizeof text, "%s build=%u stream=%u a=%u b=%u c=%u d=%llu", KindName(step.Kind),
                  static_cast<unsigned>(step.Build), static_cast<unsigned>(step.Stream), step.A, step.B,
                  step.C, static_cast<unsigned long long>(step.D));
    return text;
}

} // namespace cablesim
