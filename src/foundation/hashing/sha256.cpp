/*
 * Produces a 32-byte SHA-256 digest from data fed in pieces of any size. sha256Update gathers a
 * partial block in ctx->data and passes full 64-byte blocks to sha256Transform, which adds its
 * result into the eight state words. bitlen counts only compressed blocks until sha256Final adds
 * the buffered remainder, so the two functions must agree on what datalen and bitlen cover. Calls
 * go init, any number of updates, then final.
 */
#include "foundation/hashing/sha256.h"

#include <cstring>

static const WORD k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static inline WORD ror(WORD v, int n) { return (v >> n) | (v << (32 - n)); }

void sha256Transform(SHA256_CTX *ctx, const BYTE data[]) {
    WORD m[64];
    // Words are read big-endian byte by byte, so the result does not depend on the host's byte
    // order or on the alignment of data.
    for (int i = 0; i < 16; i++)
        m[i] = (WORD)data[4 * i] << 24 | (WORD)data[4 * i + 1] << 16 | (WORD)data[4 * i + 2] << 8 |
               (WORD)data[4 * i + 3];
    // Stretches the 16 input words to 64, one for each round; every new word depends on four
    // earlier ones, so the order matters.
    for (int i = 16; i < 64; i++) {
        WORD s0 = ror(m[i - 15], 7) ^ ror(m[i - 15], 18) ^ (m[i - 15] >> 3);
        WORD s1 = ror(m[i - 2], 17) ^ ror(m[i - 2], 19) ^ (m[i - 2] >> 10);
        m[i] = m[i - 16] + s0 + m[i - 7] + s1;
    }
    WORD a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    WORD e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; i++) {
        WORD t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + m[i];
        WORD t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, rather than replacing it, chains this block to all the blocks
    // before it.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void sha256Init(SHA256_CTX *ctx) {
    ctx->datalen = 0;
    ctx->bitlen = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
}

void sha256Update(SHA256_CTX *ctx, const BYTE data[], size_t len) {
    size_t i = 0;
    // Top up a partial block first, then compress whole blocks straight
    // from the input.
    if (ctx->datalen) {
        size_t n = 64 - ctx->datalen;
        if (n > len) n = len;
        memcpy(ctx->data + ctx->datalen, data, n);
        ctx->datalen += (WORD)n;
        i = n;
        // The input ran out before the block was full, so it is all buffered and nothing is left
        // to compress.
        if (ctx->datalen < 64) return;
        sha256Transform(ctx, ctx->data);
        ctx->bitlen += 512;
        ctx->datalen = 0;
    }
    for (; len - i >= 64; i += 64) {
        sha256Transform(ctx, data + i);
        ctx->bitlen += 512;
    }
    // The buffer is empty at this point and fewer than 64 bytes remain, so the tail goes to its
    // start. After 100 bytes into a fresh context, 64 are compressed and datalen is 36.
    memcpy(ctx->data, data + i, len - i);
    ctx->datalen = (WORD)(len - i);
}

void sha256Final(SHA256_CTX *ctx, BYTE hash[]) {
    // Only the copy i moves during padding; datalen keeps the message byte count needed for bitlen
    // below.
    WORD i = ctx->datalen;
    ctx->data[i++] = 0x80;
    // The length needs the last 8 bytes of a block. A 55-byte tail gives i = 56 and still fits; a
    // 56-byte tail gives 57, so this block is zero-filled and compressed, and the length goes into
    // a second one.
    if (i > 56) {
        memset(ctx->data + i, 0, 64 - i);
        sha256Transform(ctx, ctx->data);
        i = 0;
    }
    memset(ctx->data + i, 0, 56 - i);
    ctx->bitlen += (unsigned long long)ctx->datalen * 8;
    // Stores the length big-endian, lowest byte in data[63]: a 3-byte message puts 24 there and
    // zeros in the seven bytes before it.
    for (int j = 0; j < 8; j++) ctx->data[63 - j] = (BYTE)(ctx->bitlen >> (8 * j));
    sha256Transform(ctx, ctx->data);
    for (int j = 0; j < 8; j++)
        for (int b = 0; b < 4; b++) hash[4 * j + b] = (BYTE)(ctx->state[j] >> (24 - 8 * b));
}
