#pragma once
// Byte-order helpers for fixed-endian formats.
//
// The host is little-endian (x86-64, aarch64 in little-endian mode), so
// conversions to little-endian order are no-ops and conversions to big-endian
// order are byte reversals. intrev64ifbe() and friends convert a value that a
// format stores in little-endian order; htonu64()/ntohu64() convert 64-bit
// values to and from big-endian (network) order.

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host required");

// Reverse the bytes of the 2-, 4- or 8-byte value at p, in place.
// REQUIRES: p points to at least 2 / 4 / 8 bytes (any alignment).
void memrev16(void *p);
void memrev32(void *p);
void memrev64(void *p);

// The value with its bytes reversed.
static inline uint16_t intrev16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t intrev32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t intrev64(uint64_t v) { return __builtin_bswap64(v); }

// Little-endian formats on a little-endian host: nothing to do.
#define memrev16ifbe(p) ((void)(0))
#define memrev32ifbe(p) ((void)(0))
#define memrev64ifbe(p) ((void)(0))
#define intrev16ifbe(v) (v)
#define intrev32ifbe(v) (v)
#define intrev64ifbe(v) (v)

// Host <-> big-endian 64-bit.
#define htonu64(v) intrev64(v)
#define ntohu64(v) intrev64(v)

// Little-endian fields of the compact encodings, at any alignment.
static inline uint16_t loadLE16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t loadLE32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void storeLE16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
static inline void storeLE32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
