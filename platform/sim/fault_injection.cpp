// Fault injection: every fallible platform operation asks ShouldFail under its routine's name, so
// a test can fail exactly the calls it wants and walk every error path in turn.
#include "core_internal.h"

#include <functional>
#include <random>
#include <string_view>
#include <unordered_map>

namespace cvsim {
namespace {

// Each operation's call counter and the rules that can fail it. Nth holds absolute call numbers:
// FailNth adds n to Calls when it is set.
struct OperationRules {
    uint64_t Calls = 0;
    std::vector<std::pair<uint64_t, NTSTATUS>> Nth; // absolute call numbers
    std::optional<NTSTATUS> Always;
    // Each operation draws from its own seeded stream, so its random failures depend only on its
    // own calls, not on other operations.
    struct Random {
        double Fraction;
        std::mt19937_64 Stream;
        NTSTATUS Status;
    };
    std::optional<Random> Randomly;
};

// Looks names up as they come (every fallible call asks under its routine's name), without making
// a string of each.
struct NameHash {
    using is_transparent = void;
    // A transparent hash, paired with std::equal_to<>, lets find take a string_view without
    // building a std::string.
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct FaultState {
    std::mutex Mutex;
    std::unordered_map<std::string, OperationRules, NameHash, std::equal_to<>> Operations;
    uint64_t FallibleCalls = 0;
    uint64_t InjectedFailures = 0;
    std::vector<std::pair<uint64_t, NTSTATUS>> NthOfAny; // absolute fallible call numbers
};

// A single table for the whole process, guarded by its Mutex.
FaultState& FaultTable() {
    static FaultState state;
    return state;
}

// Removes the first rule whose number equals this call and returns its status, so each rule fires
// at most once.
bool TakeNth(std::vector<std::pair<uint64_t, NTSTATUS>>& rules, uint64_t call, NTSTATUS* status) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->first == call) {
            *status = it->second;
            rules.erase(it);
            return true;
        }
    }
    return false;
}

// Mutex held.
OperationRules& RulesFor(FaultState& faults, std::string_view operation) {
    auto it = faults.Operations.find(operation);
    return it != faults.Operations.end()
               ? it->second
               : faults.Operations.emplace(operation, OperationRules{}).first->second;
}

} // namespace

// Rules apply in a fixed order: any-call Nth, then this operation's Nth, Always, then Random. Both
// counters advance on every call, whether it fails or not. For example, FailNthOfAny(3) set after
// 5 fallible calls stores 8, and the eighth call fails.
bool ShouldFail(const char* operation, NTSTATUS* status) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    OperationRules& rules = RulesFor(faults, operation);
    uint64_t call = ++rules.Calls;
    uint64_t anyCall = ++faults.FallibleCalls;
    NTSTATUS chosen = STATUS_UNSUCCESSFUL;
    bool fail = TakeNth(faults.NthOfAny, anyCall, &chosen);
    if (!fail) {
        fail = TakeNth(rules.Nth, call, &chosen);
    }
    if (!fail && rules.Always) {
        fail = true;
        chosen = *rules.Always;
    }
    // The random stream advances only on calls that no earlier rule has already failed.
    if (!fail && rules.Randomly) {
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        if (uniform(rules.Randomly->Stream) < rules.Randomly->Fraction) {
            fail = true;
            chosen = rules.Randomly->Status;
        }
    }
    if (fail) {
        ++faults.InjectedFailures;
        // A null status means the caller wants only the verdict; the failure is still counted.
        if (status != nullptr) {
            *status = chosen;
        }
    }
    return fail;
}

void Faults::FailNth(const std::string& operation, uint64_t n, NTSTATUS status) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    OperationRules& rules = RulesFor(faults, operation);
    // If Calls is 4 and n is 2, this stores 6: the second call from now fails.
    rules.Nth.emplace_back(rules.Calls + n, status);
}

void Faults::FailAlways(const std::string& operation, NTSTATUS status) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    faults.Operations[operation].Always = status;
}

void Faults::FailRandomly(const std::string& operation, double fraction, uint64_t seed, NTSTATUS status) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    faults.Operations[operation].Randomly = OperationRules::Random{fraction, std::mt19937_64(seed), status};
}

void Faults::FailNthOfAny(uint64_t n, NTSTATUS status) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    faults.NthOfAny.emplace_back(faults.FallibleCalls + n, status);
}

// Removes the rules but keeps the entries and all counters, so call numbering carries on after a
// clear.
void Faults::Clear() {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    for (auto& [name, rules] : faults.Operations) {
        rules.Nth.clear();
        rules.Always.reset();
        rules.Randomly.reset();
    }
    faults.NthOfAny.clear();
}

uint64_t Faults::Calls(const std::string& operation) {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    auto it = faults.Operations.find(operation);
    return it == faults.Operations.end() ? 0 : it->second.Calls;
}

uint64_t Faults::FallibleCalls() {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    return faults.FallibleCalls;
}

uint64_t Faults::InjectedFailures() {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    return faults.InjectedFailures;
}

// Unlike Clear, this also zeroes the counters, so a later FailNth or FailNthOfAny counts from
// zero.
void ResetFaults() {
    FaultState& faults = FaultTable();
    std::lock_guard lock(faults.Mutex);
    faults.Operations.clear();
    faults.NthOfAny.clear();
    faults.FallibleCalls = 0;
    faults.InjectedFailures = 0;
}

} // namespace cvsim
