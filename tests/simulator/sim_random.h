// The simulator's random stream: splitmix64, so that a seed means the same steps on every
// compiler and standard library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cablesim {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound); bound 0 gives 0.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <typename T, std::size_t N> T Pick(const T (&values)[N]) {
        return values[Below(static_cast<uint32_t>(N))];
    }

private:
    uint64_t state_;
};

} // namespace cablesim
