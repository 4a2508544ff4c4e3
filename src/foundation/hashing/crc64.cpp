/*
 * Computes a 64-bit CRC either one bit at a time or eight bytes per step from lookup tables, with
 * the same result. crc64Init runs the slow loop over the 256 one-byte inputs to fill the shared
 * static table, which crc64 then only reads. Until that has happened the table is all zeros and
 * crc64 gives meaningless values without reporting an error.
 */
#include "foundation/hashing/crc64.h"

#include <cstring>

static const uint64_t POLY = 0xad93d23594c935a9ULL;

static uint64_t crc64_table[8][256];

// Swaps neighbouring bits, then pairs, then nibbles, then the byte order, so 1 becomes
// 0x8000000000000000.
static uint64_t reflect64(uint64_t v) {
    v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
    v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
    v = ((v >> 4) & 0x0f0f0f0f0f0f0f0fULL) | ((v & 0x0f0f0f0f0f0f0f0fULL) << 4);
    return __builtin_bswap64(v);
}

uint64_t crc64Bitwise(uint64_t crc, const void *in, uint64_t len) {
    const unsigned char *p = (const unsigned char *)in;
    // Work on the register in unreflected form; a continued CRC arrives
    // reflected, so turn it round first (a no-op for 0).
    uint64_t reg = reflect64(crc);
    for (uint64_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        for (int b = 0; b < 8; b++) {
            // Bits of c enter lowest first, which gives reflected input without reversing each
            // byte.
            uint64_t bit = (reg >> 63) ^ ((c >> b) & 1);
            reg <<= 1;
            if (bit) reg ^= POLY;
        }
    }
    return reflect64(reg);
}

void crc64SliceInit(crc64BitwiseFn fn, uint64_t table[8][256]) {
    for (unsigned i = 0; i < 256; i++) {
        unsigned char b = (unsigned char)i;
        table[0][i] = fn(0, &b, 1);
    }
    for (unsigned i = 0; i < 256; i++) {
        uint64_t crc = table[0][i];
        for (int k = 1; k < 8; k++) {
            // Each pass feeds one more zero byte, so table[k][i] is the CRC of byte i followed by
            // k zero bytes.
            crc = table[0][crc & 0xff] ^ (crc >> 8);
            table[k][i] = crc;
        }
    }
}

uint64_t crc64Slice(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len) {
    const unsigned char *p = (const unsigned char *)buf;
    while (len && ((uintptr_t)p & 7)) {
        crc = table[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
        len--;
    }
    while (len >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        crc ^= w;
        // The lowest byte came first and has seven bytes after it, hence table[7]; the last byte
        // has none and uses table[0].
        crc = table[7][crc & 0xff] ^ table[6][(crc >> 8) & 0xff] ^ table[5][(crc >> 16) & 0xff] ^
              table[4][(crc >> 24) & 0xff] ^ table[3][(crc >> 32) & 0xff] ^ table[2][(crc >> 40) & 0xff] ^
              table[1][(crc >> 48) & 0xff] ^ table[0][crc >> 56];
        p += 8;
        len -= 8;
    }
    while (len--) crc = table[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

void crc64Init(void) { crc64SliceInit(crc64Bitwise, crc64_table); }

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l) {
    return crc64Slice(crc64_table, crc, s, l);
}
