#pragma once
// A 48-bit linear congruential generator (the drand48 constants) with a
// resettable process-wide state: deterministic randomness for scripts,
// identical on every platform. Main thread only.

#include <cstdint>

// State := X0 0x330E, X1 = low 16 bits of seed, X2 = next 16 bits.
void keldoSrand48(int32_t seedval);

// Steps the generator; returns bits 47..17 of the new state (0 .. 2^31-1).
int32_t keldoLrand48(void);

#define KELDO_LRAND48_MAX INT32_MAX
