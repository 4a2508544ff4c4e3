#pragma once
// Strings as bitmaps: the scanning kernels (population count, first-bit
// search) and the bit-field accessors behind SETBIT, GETBIT, BITCOUNT,
// BITPOS, BITOP, BITFIELD and BITFIELD_RO.
//
// Bit numbering: bit offset n lives in byte n / 8 at bit 7 - (n mod 8), so
// offset 0 is the most significant bit of the first byte. Fields are read and
// written most significant bit first across byte boundaries.

#include <cstddef>
#include <cstdint>

#include "server/objects/object.h"

// Overflow policies of BITFIELD.
#define BFOVERFLOW_WRAP 0
#define BFOVERFLOW_SAT 1
#define BFOVERFLOW_FAIL 2

// The number of 1 bits in s[0..count).
size_t bitmapPopcount(const void *s, long count);

// The position, counted from the first bit of s, of the first bit equal to
// `bit` (0 or 1) in s[0..count), or -1 when looking for 1 finds none.
// Looking for 0 in bytes that are all ones returns count * 8 (the bytes
// past the end read as zeros).
long long keldoBitpos(const void *s, unsigned long count, int bit);

// Reads a field of `bits` (1..64) bits at bit `offset` of p. The signed form
// sign-extends a field narrower than 64 bits.
// REQUIRES: p holds the bytes up to the field's last bit.
uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
// Writes the low `bits` bits of value at bit `offset` of p.
void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value);
void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value);

// Tests value + incr against a field of `bits` bits under the policy owtype.
// Returns 0 without overflow, 1 on overflow upwards and -1 downwards (the
// unsigned WRAP policy reports both as 1). For WRAP and SAT *limit receives
// the value to store instead; FAIL leaves it untouched. limit may be NULL.
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit);
int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit);

// The bytes of a string object without copying: a raw or embedded string's
// own text, or the decimal text of an integer written into llbuf (at least
// LONG_STR_SIZE bytes). *len receives the length. REQUIRES: o is a string.
const unsigned char *getObjectReadOnlyString(robj *o, long *len, char *llbuf);
