#pragma once
// MT19937-64, the 64-bit Mersenne Twister. Process-wide, unsynchronised
// state: main thread only. Supplies the hash table's random picks.

#include <cstdint>

// Seeds the generator.
void init_genrand64(unsigned long long seed);

// The next 64-bit value; a generator never seeded is seeded with 5489 first.
unsigned long long genrand64_int64(void);
