#pragma once
// CRC-64 with polynomial 0xad93d23594c935a9, reflected input and output,
// initial value 0 and no final XOR (check value of "123456789":
// 0xe9c6d914c4b8d9ca). With no initial value or final XOR, continuing from the
// CRC of a first piece over a second piece gives the CRC of the whole.
//
// The fast path is slice-by-8: eight 256-entry tables, eight bytes per step.

#include <cstddef>
#include <cstdint>

typedef uint64_t (*crc64BitwiseFn)(uint64_t crc, const void *in, uint64_t len);

// Builds the process-wide tables. Call once at start-up, before any crc64();
// the tables are read-only afterwards and may be read from any thread.
void crc64Init(void);

// CRC of l bytes at s, continuing from crc (0 to start).
// REQUIRES: crc64Init() has run.
uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l);

// The same CRC computed one bit at a time (slow; builds the tables).
uint64_t crc64Bitwise(uint64_t crc, const void *in, uint64_t len);

// Fills table[8][256] for the slice-by-8 method from a bitwise CRC function.
void crc64SliceInit(crc64BitwiseFn fn, uint64_t table[8][256]);

// Table-driven CRC of len bytes at buf, continuing from crc.
uint64_t crc64Slice(const uint64_t table[8][256], uint64_t crc, const void *buf, size_t len);
