#pragma once
// HyperLogLog: a probabilistic counter of distinct elements kept inside an
// ordinary string value, so that it travels through snapshots, replication
// and DUMP unchanged.
//
// Value layout (a stored format):
//
//   OFFSET  SIZE   DESCRIPTION
//   0       4      magic "HYLL"
//   4       1      encoding: HLL_DENSE 0, HLL_SPARSE 1 (HLL_RAW 255 in memory only)
//   5       3      unused, zero
//   8       8      cached cardinality, little-endian; top bit of byte 15 set = stale
//   16      ...    registers (dense), opcodes (sparse), one byte per register (raw)
//
// Dense: 16384 six-bit registers, 12288 bytes; register i occupies bits
// 6i..6i+5 of the area counting from the least significant bit of each byte.
// Sparse opcodes, in register order, covering exactly 16384 registers:
//
//   ZERO   00xxxxxx           xxxxxx + 1 (1..64) registers of value 0
//   XZERO  01xxxxxx yyyyyyyy  xxxxxx * 256 + yyyyyyyy + 1 (1..16384) zeros
//   VAL    1vvvvvxx           xx + 1 (1..4) registers of value vvvvv + 1 (1..32)
//
// Any string can be stored under a key and then handed to these functions:
// every walker over sparse opcodes stops at 16384 registers and on a
// truncated opcode, and reports the value as invalid instead of reading or
// writing outside it.

#include <cstddef>
#include <cstdint>

#include "server/objects/object.h"

#define HLL_P 14
#define HLL_Q (64 - HLL_P)
#define HLL_REGISTERS (1 << HLL_P)
#define HLL_P_MASK (HLL_REGISTERS - 1)
#define HLL_BITS 6
#define HLL_REGISTER_MAX ((1 << HLL_BITS) - 1)
#define HLL_HDR_SIZE 16
#define HLL_DENSE_REGISTERS_SIZE ((HLL_REGISTERS * HLL_BITS + 7) / 8)
#define HLL_DENSE_SIZE (HLL_HDR_SIZE + HLL_DENSE_REGISTERS_SIZE)
#define HLL_DENSE 0
#define HLL_SPARSE 1
#define HLL_RAW 255
#define HLL_MAX_ENCODING 1

// The 16-byte header at the start of every HyperLogLog value.
struct hllhdr {
    char magic[4];
    uint8_t encoding;
    uint8_t notused[3];
    uint8_t card[8];
    uint8_t registers[];
};

// The published 64-bit MurmurHash2 (8-byte blocks read little-endian).
uint64_t MurmurHash64A(const void *key, size_t len, uint64_t seed);

// The register index (*regp) and the count (1..51) of an element.
int hllPatLen(const unsigned char *ele, size_t elesize, long *regp);

// Dense registers: read, and raise to count (1 when the register changed).
uint8_t hllDenseGet(const uint8_t *registers, long index);
int hllDenseSet(uint8_t *registers, long index, uint8_t count);

// Raises register index (0..16383) of the sparse value in o to count: 1
// when it changed, 0 when it already held count or more, -1 when the
// opcodes are invalid. The value may be promoted to dense (a count above 32,
// or growth past hll-sparse-max-bytes).
int hllSparseSet(robj *o, long index, uint8_t count);
// Adds an element to the sparse or dense value in o: as above.
int hllAdd(robj *o, const unsigned char *ele, size_t elesize);

// Turns a sparse value into a dense one (C_OK at once when already dense);
// C_ERR, with o unchanged, when the opcodes do not cover exactly 16384
// registers or end inside an opcode.
int hllSparseToDense(robj *o);

// Raises each max[i] (16384 bytes) to register i of the dense or sparse
// value in o; C_ERR on invalid sparse data.
int hllMerge(uint8_t *max, robj *o);

// The cardinality estimate. A sparse hdr must be the start of an sds; a
// raw one is followed by 16384 register bytes. For sparse data that does
// not cover exactly 16384 registers *invalid (when given) is set to 1.
uint64_t hllCount(struct hllhdr *hdr, int *invalid);

// A new string object holding an empty sparse HyperLogLog (18 bytes).
robj *createHLLObject(void);

// C_OK when o is a valid HyperLogLog string; otherwise replies WRONGTYPE
// (the generic text for another type, the HyperLogLog text for a string
// that is not one) and returns C_ERR.
int isHLLObjectOrReply(client *c, robj *o);
