#pragma once
// The fuzz drivers' random source: one xorshift generator per process. The
// drivers seed it from FUZZ_SEED (or the time) so that a failing run can be
// repeated, and run for FUZZ_SECONDS.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace fuzz {

inline uint64_t state = 88172645463325252ULL;

inline uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// A number in [0, n); 0 when n is 0.
inline size_t Below(size_t n) { return n ? Next() % n : 0; }

// n random bytes.
inline std::string Bytes(size_t n) {
    std::string s;
    for (size_t j = 0; j < n; j++) s += (char)Below(256);
    return s;
}

// Mixes FUZZ_SEED (or, without it, the time) into the generator.
inline void SeedFromEnv() {
    const char *s = getenv("FUZZ_SEED");
    state ^= s ? strtoull(s, nullptr, 10) * 0x9E3779B97F4A7C15ULL : (uint64_t)time(nullptr);
    if (state == 0) state = 1;
    for (int j = 0; j < 10; j++) Next();
}

// The run's length: FUZZ_SECONDS, or 30.
inline int Seconds() {
    const char *s = getenv("FUZZ_SECONDS");
    return s ? atoi(s) : 30;
}

} // namespace fuzz
