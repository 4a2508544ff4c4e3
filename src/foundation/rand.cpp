/*
 * Steps a single 48-bit state by multiply-and-add; the same seed replays the same sequence.
 */
#include "foundation/rand.h"

static const uint64_t MULT = 0x5DEECE66DULL;
static const uint64_t ADDEND = 0xB;
static const uint64_t MASK48 = (1ULL << 48) - 1;

// X2:X1:X0 as one 48-bit number (X0 lowest).
static uint64_t state = (0x1234ULL << 32) | (0xABCDULL << 16) | 0x330EULL;

void keldoSrand48(int32_t seedval) {
    uint32_t s = (uint32_t)seedval;
    state = ((uint64_t)s << 16) | 0x330EULL;
}

int32_t keldoLrand48(void) {
    // Wrapping at 2^64 leaves the low 48 bits exact.
    state = (MULT * state + ADDEND) & MASK48;
    return (int32_t)(state >> 17);
}
