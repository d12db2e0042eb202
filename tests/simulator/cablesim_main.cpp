// cablesim: a seeded whole-driver simulator. Both cable builds run side by side in virtual time
// under random audio-stack, PnP and clock behaviour; every step is checked against the stream
// contracts. A failing seed prints the command that replays it and shrinks its steps to a short
// reproducer.
//
//   cablesim --seed N [--steps M]             one seed
//   cablesim --seeds A..B [--steps M]          every seed from A to B (inclusive)
//   cablesim --seed N --steps M --only I,J,... only the listed steps of seed N (a replay)
//   --no-shrink   report a failure without shrinking it;  --verbose  print every step
//
// Exit status: 0 when every seed passed, 1 when one failed, 2 on a usage error.
#include "sim_steps.h"
#include "sim_world.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// FailedAt indexes the steps handed to RunSteps, not the seed's full list, so callers map it back
// through their own index vector.
struct Outcome {
    bool Passed = true;
    size_t FailedAt = 0; // index into the executed steps; the count when Finish failed
    std::string Problem;
    cablesim::Coverage Covered;
};

// Each call builds a fresh World, so any subset of steps runs from the same starting state; Shrink
// depends on this to replay candidate subsets independently.
Outcome RunSteps(const std::vector<cablesim::Step>& steps, bool verbose) {
    Outcome outcome;
    cablesim::World world;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (verbose) {
            std::printf("  %zu: %s\n", i, cablesim::Describe(steps[i]).c_str());
        }
        if (!world.Execute(steps[i])) {
            // The run stops at the first step the world rejects, so later steps are neither
            // executed nor counted in coverage.
            outcome = {false, i, world.Problem(), world.Covered()};
            return outcome;
        }
    }
    if (!world.Finish()) {
        outcome = {false, steps.size(), world.Problem(), world.Covered()};
    }
    // Coverage is copied on success too, and on a Finish failure it is set to the same value
    // again.
    outcome.Covered = world.Covered();
    return outcome;
}

// Every index must be below all.size(); main checks the --only indices before calling this.
std::vector<cablesim::Step> Select(const std::vector<cablesim::Step>& all,
                                   const std::vector<size_t>& indices) {
    std::vector<cablesim::Step> steps;
    for (size_t index : indices) {
        steps.push_back(all[index]);
    }
    return steps;
}

// Delta debugging over step indices: removes chunks of steps while the run still fails (with any
// problem), halving the chunk size down to single steps.
std::vector<size_t> Shrink(const std::vector<cablesim::Step>& all, std::vector<size_t> failing) {
    // With one failing step the chunk starts at 0 and the list comes back unchanged; with 8 steps
    // it tries removing 4, then 2, then 1 at a time.
    size_t chunk = failing.size() / 2;
    while (chunk >= 1) {
        bool removed = false;
        // start does not advance after a successful removal, because the following steps have
        // shifted into the removed chunk's place.
        for (size_t start = 0; start < failing.size();) {
            std::vector<size_t> candidate;
            for (size_t i = 0; i < failing.size(); ++i) {
                if (i < start || i >= start + chunk) {
                    candidate.push_back(failing[i]);
                }
            }
            const Outcome outcome = RunSteps(Select(all, candidate), false);
            if (!outcome.Passed) {
                // Everything after the failing step is irrelevant too.
                candidate.resize(std::min(candidate.size(), outcome.FailedAt + 1));
                failing = candidate;
                removed = true;
            } else {
                start += chunk;
            }
        }
        // The chunk is halved only after a full pass removes nothing; after any removal the same
        // size is tried again, and the loop ends once a pass at size 1 removes nothing.
        if (!removed) {
            chunk /= 2;
        }
    }
    return failing;
}

// Produces the comma-separated form that --only parses, for example "3,7,12".
std::string IndexList(const std::vector<size_t>& indices) {
    std::string text;
    for (size_t index : indices) {
        text += (text.empty() ? "" : ",") + std::to_string(index);
    }
    return text;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: cablesim (--seed N | --seeds A..B) [--steps M] [--only I,J,...] [--no-shrink] "
                 "[--verbose]\n");
    // Status 2 is the usage-error exit status that main returns wherever it calls this.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t first = 1;
    uint64_t last = 1;
    bool haveSeed = false;
    size_t stepCount = 200;
    std::optional<std::vector<size_t>> only;
    bool shrink = true;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value is null for the last argument, so an option that needs a value falls through to
        // the final else and ends in Usage.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--seed" && value != nullptr) {
            first = last = std::strtoull(value, nullptr, 10);
            haveSeed = true;
            ++i;
        } else if (arg == "--seeds" && value != nullptr) {
            const char* dots = std::strstr(value, "..");
            if (dots == nullptr) {
                return Usage();
            }
            // strtoull stops at the first dot, so "5..9" gives first 5 and last 9.
            first = std::strtoull(value, nullptr, 10);
            last = std::strtoull(dots + 2, nullptr, 10);
            haveSeed = true;
            ++i;
        } else if (arg == "--steps" && value != nullptr) {
            stepCount = std::strtoull(value, nullptr, 10);
            ++i;
        } else if (arg == "--only" && value != nullptr) {
            only.emplace();
            for (const char* p = value; *p != '\0';) {
                char* end = nullptr;
                only->push_back(std::strtoull(p, &end, 10));
                // After a number the parser skips one comma; if the next character is neither a
                // comma nor the end, as in "3x", it returns Usage.
                p = *end == ',' ? end + 1 : end;
                if (end == p && *p != '\0') {
                    return Usage();
                }
            }
            ++i;
        } else if (arg == "--no-shrink") {
            shrink = false;
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return Usage();
        }
    }
    // --only requires a single seed because its indices refer to the step list of one seed.
    if (!haveSeed || last < first || (only && first != last)) {
        return Usage();
    }

    const auto started = std::chrono::steady_clock::now();
    uint64_t passed = 0;
    uint64_t failed = 0;
    cablesim::Coverage covered;
    for (uint64_t seed = first; seed <= last; ++seed) {
        // A reported failure is replayed by passing the same seed and step count back here, so the
        // step list is rebuilt from those two values alone.
        const std::vector<cablesim::Step> all = cablesim::GenerateSteps(seed, stepCount);
        std::vector<size_t> indices;
        if (only) {
            for (size_t index : *only) {
                if (index >= all.size()) {
                    // An --only index beyond the generated steps is treated as a usage error,
                    // giving exit status 2.
                    return Usage();
                }
                indices.push_back(index);
            }
        } else {
            for (size_t i = 0; i < all.size(); ++i) {
                indices.push_back(i);
            }
        }
        const Outcome outcome = RunSteps(Select(all, indices), verbose);
        // Coverage is added from failing seeds too, so the totals cover every seed that ran.
        covered += outcome.Covered;
        if (outcome.Passed) {
            ++passed;
            continue;
        }
        ++failed;
        // FailedAt maps back through indices to the original step number; a value equal to
        // indices.size() means Finish failed.
        const std::string where = outcome.FailedAt < indices.size()
                                      ? "step " + std::to_string(indices[outcome.FailedAt]) + " (" +
                                            cablesim::Describe(all[indices[outcome.FailedAt]]) + ")"
                                      : "the final close and unload";
        std::printf("seed %llu FAILED at %s: %s\n", static_cast<unsigned long long>(seed), where.c_str(),
                    outcome.Problem.c_str());
        std::printf("  replay: %s --seed %llu --steps %zu%s%s\n", argv[0],
                    static_cast<unsigned long long>(seed), stepCount, only ? " --only " : "",
                    only ? IndexList(indices).c_str() : "");
        if (shrink) {
            // Steps after the failing one are dropped before shrinking; after a Finish failure all
            // of them are kept.
            indices.resize(std::min(indices.size(), outcome.FailedAt + 1));
            const std::vector<size_t> shrunk = Shrink(all, indices);
            // The shrunk list is run again to get its problem text, which can differ from the
            // original because Shrink accepts any failure.
            const Outcome again = RunSteps(Select(all, shrunk), false);
            std::printf("  shrunk to %zu steps: %s\n", shrunk.size(), again.Problem.c_str());
            for (size_t index : shrunk) {
                std::printf("    %zu: %s\n", index, cablesim::Describe(all[index]).c_str());
            }
            std::printf("  replay the reproducer: %s --seed %llu --steps %zu --only %s --verbose\n", argv[0],
                        static_cast<unsigned long long>(seed), stepCount, IndexList(shrunk).c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("cablesim: seeds %llu..%llu, %zu steps each: %llu passed, %llu failed in %.1f s\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(last), stepCount,
                static_cast<unsigned long long>(passed), static_cast<unsigned long long>(failed), seconds);
    std::printf(
        "cablesim: %llu driver calls checked (%llu refused as expected), %llu packet completions, %llu "
        "positions checked, %llu slot summaries balanced, %llu injected failures\n",
        static_cast<unsigned long long>(covered.CallsChecked),
        static_cast<unsigned long long>(covered.Refusals),
        static_cast<unsigned long long>(covered.Notifications),
        static_cast<unsigned long long>(covered.PositionChecks),
        static_cast<unsigned long long>(covered.SummariesChecked),
        static_cast<unsigned long long>(covered.FaultsInjected));
    // The program exits with 1 if any seed failed, but only after every seed has run.
    return failed == 0 ? 0 : 1;
}
