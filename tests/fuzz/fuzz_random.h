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

// Numbers at the edges parsers trip on: limits of 16, 32 and 64 bits and one
// past them, signs, leading zeros and spaces, hex and exponent forms, empty.
inline const char *const kNumbers[] = {"0",
                                       "1",
                                       "2",
                                       "3",
                                       "-1",
                                       "-2",
                                       "10",
                                       "11",
                                       "16384",
                                       "16385",
                                       "32767",
                                       "32768",
                                       "40000",
                                       "65536",
                                       "1048576",
                                       "1048577",
                                       "2147483647",
                                       "2147483648",
                                       "4294967296",
                                       "9223372036854775806",
                                       "9223372036854775807",
                                       "9223372036854775808",
                                       "-9223372036854775808",
                                       "99999999999999999999",
                                       "",
                                       "+3",
                                       "03",
                                       " 3",
                                       "3 ",
                                       "0x10",
                                       "1e3",
                                       "-0",
                                       "536870912",
                                       "536870913"};

// An edge number, or a quarter of the time a random run of up to 22 digits.
inline std::string Number() {
    if (Below(4) == 0) {
        std::string s;
        if (Below(3) == 0) s += '-';
        size_t n = 1 + Below(22);
        for (size_t j = 0; j < n; j++) s += (char)('0' + Below(10));
        return s;
    }
    return kNumbers[Below(sizeof(kNumbers) / sizeof(kNumbers[0]))];
}

// n bytes rich in the protocol's own: CR, LF, quotes, '*', '$', spaces.
inline std::string RandomBytes(size_t n) {
    std::string s;
    for (size_t j = 0; j < n; j++) {
        switch (Below(6)) {
            case 0: s += '\r'; break;
            case 1: s += '\n'; break;
            case 2: s += "*$\"'\\ "[Below(6)]; break;
            default: s += (char)Below(256);
        }
    }
    return s;
}

} // namespace fuzz
