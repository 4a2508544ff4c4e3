#pragma once
// SipHash-1-2: one compression round per 8-byte word and two finalisation
// rounds, 64-bit output, keyed by 16 bytes (two little-endian 64-bit words).
// It is the hash function of every hash table, keyed by a random per-process
// seed so that clients cannot choose colliding keys.

#include <cstddef>
#include <cstdint>

// SipHash-1-2 of inlen bytes at in under the 16-byte key k.
uint64_t siphash(const uint8_t *in, const size_t inlen, const uint8_t *k);

// The same, reading every byte 'A'..'Z' as 'a'..'z' (only those 26 bytes are
// folded), so keys differing only in ASCII letter case hash alike.
uint64_t siphash_nocase(const uint8_t *in, const size_t inlen, const uint8_t *k);
