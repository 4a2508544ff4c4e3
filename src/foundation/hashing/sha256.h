#pragma once
// SHA-256 (FIPS 180-4). Used for ACL password hashes and, through HMAC, by the
// random-byte generator.

#include <cstddef>
#include <cstdint>

#define SHA256_BLOCK_SIZE 32 // digest size in bytes

typedef uint8_t BYTE;
typedef uint32_t WORD;

typedef struct {
    BYTE data[64];             // partial block
    WORD datalen;              // bytes in data
    unsigned long long bitlen; // bits compressed so far
    WORD state[8];
} SHA256_CTX;

// Sets the context to the standard initial hash values.
void sha256Init(SHA256_CTX *ctx);
// Absorbs len bytes.
void sha256Update(SHA256_CTX *ctx, const BYTE data[], size_t len);
// Pads and writes the 32-byte digest. The context must be re-initialised
// before reuse.
void sha256Final(SHA256_CTX *ctx, BYTE hash[]);
// One compression of the 64-byte block data into ctx->state.
void sha256Transform(SHA256_CTX *ctx, const BYTE data[]);
