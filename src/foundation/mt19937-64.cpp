/*
 * Hands out words one at a time from a 312-word table; once it is used up, twist rewrites the
 * whole table in place. The output mixing works on a copy, so it never changes the table.
 */
#include "foundation/mt19937-64.h"

#define NN 312
#define MM 156
#define MATRIX_A 0xB5026F5AA96619E9ULL
#define UM 0xFFFFFFFF80000000ULL // most significant 33 bits
#define LM 0x7FFFFFFFULL         // least significant 31 bits

static unsigned long long mt[NN];
// NN+1: never seeded; NN: every word used, regenerate before the next output.
static int mti = NN + 1;

void init_genrand64(unsigned long long seed) {
    mt[0] = seed;
    for (mti = 1; mti < NN; mti++)
        mt[mti] = 6364136223846793005ULL * (mt[mti - 1] ^ (mt[mti - 1] >> 62)) + (unsigned long long)mti;
}

static void twist(void) {
    static const unsigned long long mag01[2] = {0ULL, MATRIX_A};
    int i;
    unsigned long long x;
    for (i = 0; i < NN - MM; i++) {
        x = (mt[i] & UM) | (mt[i + 1] & LM);
        mt[i] = mt[i + MM] ^ (x >> 1) ^ mag01[x & 1ULL];
    }
    // From i = 156 on, mt[i + MM] would pass the end, so the index wraps to mt[i - 156], already
    // rewritten in this pass.
    for (; i < NN - 1; i++) {
        x = (mt[i] & UM) | (mt[i + 1] & LM);
        mt[i] = mt[i + (MM - NN)] ^ (x >> 1) ^ mag01[x & 1ULL];
    }
    x = (mt[NN - 1] & UM) | (mt[0] & LM);
    mt[NN - 1] = mt[MM - 1] ^ (x >> 1) ^ mag01[x & 1ULL];
    mti = 0;
}

unsigned long long genrand64_int64(void) {
    if (mti >= NN) {
        // Seeding leaves mti at NN, so twist still has to run before the first output.
        if (mti == NN + 1) init_genrand64(5489ULL);
        twist();
    }
    unsigned long long y = mt[mti++];
    y ^= (y >> 29) & 0x5555555555555555ULL;
    y ^= (y << 17) & 0x71D67FFFEDA60000ULL;
    y ^= (y << 37) & 0xFFF7EEE000000000ULL;
    y ^= (y >> 43);
    return y;
}
