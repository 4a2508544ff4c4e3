#pragma once
// SHA-1 (FIPS 180-4). Used for script names and dataset digests.

#include <cstdint>

typedef struct {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits: [0] low word, [1] high word
    unsigned char buffer[64];
} SHA1_CTX;

// Sets the context to the standard initial state.
void SHA1Init(SHA1_CTX *context);
// Absorbs len bytes.
void SHA1Update(SHA1_CTX *context, const unsigned char *data, uint32_t len);
// Pads, writes the 20-byte digest, then wipes the whole context to zeros.
void SHA1Final(unsigned char digest[20], SHA1_CTX *context);
// One compression of a 64-byte block into state.
void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]);
