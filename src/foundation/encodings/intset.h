#pragma once
// Intset: the compact encoding of a set whose members are all integers.
//
// One allocator-owned blob holds the members as a sorted array of
// fixed-width little-endian signed integers; lookups bisect. The width grows
// (16, 32, 64 bits) when a member that does not fit is added, and never
// shrinks. The blob is stored byte for byte in snapshot files.
//
// Blob layout (little-endian):
//   OFFSET  SIZE               DESCRIPTION
//   0       4                  encoding: bytes per member (2, 4 or 8)
//   4       4                  length: number of members
//   8       encoding*length    members, strictly ascending
//
// Operations that change the set may move it: always store the returned
// pointer back. Blobs from outside must pass intsetValidateIntegrity first.

#include <cstddef>
#include <cstdint>

#define INTSET_ENC_INT16 (sizeof(int16_t))
#define INTSET_ENC_INT32 (sizeof(int32_t))
#define INTSET_ENC_INT64 (sizeof(int64_t))

typedef struct intset {
    uint32_t encoding;
    uint32_t length;
    int8_t contents[];
} intset;

// New empty 16-bit intset (8 bytes).
intset *intsetNew(void);

// Adds value in order. *success (when not NULL) is 0 when the value was
// already present (blob unchanged), else 1. Returns the possibly moved set.
intset *intsetAdd(intset *is, int64_t value, uint8_t *success);

// Removes value when present (*success 1) and shrinks the blob; *success 0
// otherwise. The encoding never narrows. Returns the possibly moved set.
intset *intsetRemove(intset *is, int64_t value, uint8_t *success);

// 1 when value is a member, else 0.
uint8_t intsetFind(intset *is, int64_t value);

// The member at position rand() % length; asserts that the set is not empty.
int64_t intsetRandom(intset *is);

// 1 and *value = member at pos when pos < length, else 0.
uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value);

// Number of members.
uint32_t intsetLen(const intset *is);

// Size of the blob in bytes: 8 + encoding * length.
size_t intsetBlobLen(intset *is);

// Checks an untrusted blob of `size` bytes: 1 when it is safe to use, else 0.
// Without deep only the header is checked against size; with deep the
// members must also be strictly ascending. Never reads past size bytes.
int intsetValidateIntegrity(const unsigned char *is, size_t size, int deep);
