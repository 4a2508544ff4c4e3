/*
 * Produces a 20-byte SHA-1 digest from data that may arrive in pieces of any size. SHA1Update
 * keeps a partial block in the context and hands each full 64 bytes to SHA1Transform, which mixes
 * them into the five state words. SHA1Final sends its padding through SHA1Update as well, then
 * writes out the state. A context needs SHA1Init before its first update and again after
 * SHA1Final.
 */
#include "foundation/hashing/sha1.h"

#include <cstring>

static inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)buffer[4 * i] << 24 | (uint32_t)buffer[4 * i + 1] << 16 |
               (uint32_t)buffer[4 * i + 2] << 8 | (uint32_t)buffer[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void SHA1Init(SHA1_CTX *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = context->count[1] = 0;
}

void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len) {
    uint32_t j = (context->count[0] >> 3) & 63; // bytes already buffered
    uint32_t lowbits = len << 3;
    // A sum smaller than what was added means the low word wrapped, so carry one into the high
    // word.
    if ((context->count[0] += lowbits) < lowbits) context->count[1]++;
    // These are the top three bits that len << 3 lost: a len of 0x20000000 gives lowbits 0 and
    // adds 1 here.
    context->count[1] += len >> 29;

    uint32_t i = 0;
    // With 60 bytes buffered and 10 arriving, 4 complete the block and the other 6 start the next
    // one. If no block fills, i stays 0 and everything is appended at j.
    if (j + len > 63) {
        i = 64 - j;
        memcpy(&context->buffer[j], data, i);
        SHA1Transform(context->state, context->buffer);
        for (; i + 63 < len; i += 64) SHA1Transform(context->state, &data[i]);
        j = 0;
    }
    memcpy(&context->buffer[j], &data[i], len - i);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX *context) {
    // Save the length before padding, because the padding calls to SHA1Update advance count too.
    unsigned char finalcount[8];
    for (int i = 0; i < 8; i++) // big-endian: high word first
        finalcount[i] = (unsigned char)(context->count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8));

    unsigned char c = 0x80;
    SHA1Update(context, &c, 1);
    // Zeros run until 56 bytes of the block are used, leaving 8 for the length. A 3-byte message
    // stands at 32 bits after the 0x80 and takes 52 zeros to reach 448.
    c = 0;
    while ((context->count[0] & 504) != 448) SHA1Update(context, &c, 1);
    SHA1Update(context, finalcount, 8);
    for (int i = 0; i < 20; i++) digest[i] = (unsigned char)(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    // Leave nothing of the message behind.
    memset(context, 0, sizeof(*context));
}
