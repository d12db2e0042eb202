// Both cable builds loaded side by side in one simulated system in virtual time, driven one step at
// a time the way the audio stack, PnP and a busy machine would, with a model of what every call
// must answer. After each step every invariant of the stream contracts is checked: statuses,
// positions that never go backwards or ahead of the clock, the packet clock identities, frames
// conserved in the slot summaries, packet and MDL accounting, and a clean verifier. Finish()
// closes everything, unloads both builds and checks that nothing was left behind.
#pragma once

#include "sim_steps.h"

#include <cstdint>
#include <memory>
#include <string>

namespace cablesim {

// What one run exercised, so that a soak can show it reached the interesting paths.
struct Coverage {
    uint64_t CallsChecked = 0;     // driver calls whose status was checked
    uint64_t Refusals = 0;         // of those, answered with a failure status as expected
    uint64_t Notifications = 0;    // packet completions seen
    uint64_t PositionChecks = 0;   // stream positions checked against the clock
    uint64_t SummariesChecked = 0; // slot summaries whose frame accounting was checked
    uint64_t FaultsInjected = 0;   // calls failed on purpose
    Coverage& operator+=(const Coverage& other);
};

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // False on the first invariant that does not hold; Problem() then says which and where.
    bool Execute(const Step& step);
    bool Finish();
    // Back to the state right after construction as far as any step can tell, without unloading:
    // every stream closed, both devices prepared, no late firing pending, every invariant and the
    // ledgers checked on the way. A fuzzer runs thousands of inputs on one world this way.
    bool Reset();
    const std::string& Problem() const;
    Coverage Covered() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace cablesim
