/*
 * Computes a keyed 64-bit SipHash with one mixing round per 8-byte word and two closing rounds.
 * Both public functions share one template, whose flag decides at compile time whether ASCII
 * letters are lower-cased as they are read. Whole words are folded with foldWord and the last 0 to
 * 7 bytes with foldByte, so the two must treat the same letters alike. The input is never
 * modified, and the key must supply 16 readable bytes.
 */
#include "foundation/hashing/siphash.h"

#include <cstring>

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// memcpy allows p to have any alignment, which a direct 64-bit read through a cast pointer would
// not.
inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8); // little-endian host
    return v;
}

// Lower-cases the ASCII letters of the eight bytes of w at once, leaving
// every other byte (including 0x80..0xFF) alone.
inline uint64_t foldWord(uint64_t w) {
    const uint64_t ones = 0x0101010101010101ULL;
    const uint64_t high = 0x8080808080808080ULL;
    // Clearing the top bits keeps each byte sum at or below 0x7f + 0x3f = 0xbe, so no byte
    // disturbs its neighbour.
    uint64_t low7 = w & ~high;                 // each byte < 0x80: no carries below
    uint64_t geA = low7 + ones * (0x80 - 'A'); // high bit set when byte >= 'A'
    uint64_t gtZ = low7 + ones * (0x7f - 'Z'); // high bit set when byte > 'Z'
    // 'A' (0x41) gives 0x80 and 0x66, so only the first high bit is set and the byte counts as
    // upper case. '[' (0x5b) gives 0x9a and 0x80, which cancel. 0xC1 looks like 'A' once its top
    // bit is gone, and ~w rules it out.
    uint64_t upper = (geA ^ gtZ) & ~w & high;  // in 'A'..'Z' and ASCII
    // 0x80 >> 2 is 0x20, the bit that separates the two cases, so 0x41 becomes 0x61.
    return w | (upper >> 2);                   // add 0x20
}

inline uint8_t foldByte(uint8_t c) { return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c; }

// Works directly on the caller's variables v0 to v3, so it can only be used where those names are
// in scope. The do/while makes it a single statement.
#define SIPROUND                                                                                             \
    do {                                                                                                     \
        v0 += v1;                                                                                            \
        v1 = rotl(v1, 13);                                                                                   \
        v1 ^= v0;                                                                                            \
        v0 = rotl(v0, 32);                                                                                   \
        v2 += v3;                                                                                            \
        v3 = rotl(v3, 16);                                                                                   \
        v3 ^= v2;                                                                                            \
        v0 += v3;                                                                                            \
        v3 = rotl(v3, 21);                                                                                   \
        v3 ^= v0;                                                                                            \
        v2 += v1;                                                                                            \
        v1 = rotl(v1, 17);                                                                                   \
        v1 ^= v2;                                                                                            \
        v2 = rotl(v2, 32);                                                                                   \
    } while (0)

template <bool NOCASE> inline uint64_t siphash12(const uint8_t *in, size_t inlen, const uint8_t *k) {
    uint64_t k0 = load64(k), k1 = load64(k + 8);
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;

    // Rounds down to whole words; when the loop stops, in points at the tail that the switch
    // reads.
    const uint8_t *end = in + (inlen - (inlen % 8));
    for (; in != end; in += 8) {
        uint64_t m = load64(in);
        if (NOCASE) m = foldWord(m);
        v3 ^= m;
        SIPROUND;
        v0 ^= m;
    }

    // The top byte holds the length modulo 256 and the tail fills the bytes below it. For 11 bytes
    // the loop takes 8, then the last 3 go into the low bytes under 0x0b. This keeps inputs that
    // differ only by a trailing zero byte from producing the same final word.
    uint64_t b = ((uint64_t)inlen) << 56;
    switch (inlen & 7) {
        case 7: b |= (uint64_t)(NOCASE ? foldByte(in[6]) : in[6]) << 48; [[fallthrough]];
        case 6: b |= (uint64_t)(NOCASE ? foldByte(in[5]) : in[5]) << 40; [[fallthrough]];
        case 5: b |= (uint64_t)(NOCASE ? foldByte(in[4]) : in[4]) << 32; [[fallthrough]];
        case 4: b |= (uint64_t)(NOCASE ? foldByte(in[3]) : in[3]) << 24; [[fallthrough]];
        case 3: b |= (uint64_t)(NOCASE ? foldByte(in[2]) : in[2]) << 16; [[fallthrough]];
        case 2: b |= (uint64_t)(NOCASE ? foldByte(in[1]) : in[1]) << 8; [[fallthrough]];
        case 1: b |= (uint64_t)(NOCASE ? foldByte(in[0]) : in[0]); break;
        case 0: break;
    }
    // This word is mixed in even when the tail is empty, so a zero-length input still goes through
    // a round.
    v3 ^= b;
    SIPROUND;
    v0 ^= b;

    // Marks the switch from absorbing input to finishing, so the closing rounds differ from ones
    // that take in a zero word.
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

} // namespace

uint64_t siphash(const uint8_t *in, const size_t inlen, const uint8_t *k) {
    return siphash12<false>(in, inlen, k);
}

// Inputs that differ only in ASCII case hash alike, and one without capitals hashes the same as
// with siphash. Bytes from 0x80 up are compared as they are.
uint64_t siphash_nocase(const uint8_t *in, const size_t inlen, const uint8_t *k) {
    return siphash12<true>(in, inlen, k);
}
