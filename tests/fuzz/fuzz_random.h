#pragma once
// The fuzz drivers' random source: one xorshift generator per process. The
// drivers seed it from FUZZ_SEED (or the time) so that a failing run can be
// repeated, and run for FUZZ_SECONDS.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// The run's length: FUZZ_SECONDS, or 30.
inline int Seconds() {
    const char *s = getenv("FUZZ_SECONDS");
    return s ? atoi(s) : 30;
}

} // namespace fuzz
