#pragma once
// The vocabulary of the KSF encoding: lengths, integers, strings (plain,
// integer-encoded or LZF-compressed), doubles, times, the value type codes
// and record opcodes, and the routine that reports a broken KSF stream.
//
// Conventions:
//  - Save primitives return the bytes written, or -1 when the stream failed.
//    Each accepts a NULL stream: it then writes nothing and returns the bytes
//    it would write (serialised sizes are computed that way).
//  - Load primitives return -1 (or NULL, or KSF_LENERR) when the stream
//    failed; the stream's RIO_FLAG_READ_ERROR is then set, so a caller may
//    run several loads and test the flag once.
//  - Multi-byte integers are little-endian, except the 32- and 64-bit length
//    forms, which are big-endian.
//
// Length (first byte, top two bits select the form):
//
//   FIRST BYTE         SIZE  VALUE
//   00xxxxxx           1     low 6 bits (0..63)
//   01xxxxxx yyyyyyyy  2     14 bits, high bits first (64..16383)
//   0x80 + 4 bytes     5     32-bit big-endian
//   0x81 + 8 bytes     9     64-bit big-endian
//   other 10xxxxxx     -     invalid (corruption)
//   11xxxxxx           1     a special string follows; low 6 bits = encoding
//
// Special strings (first byte 11xxxxxx):
//
//   FIRST BYTE  ENCODING  PAYLOAD
//   0xC0        INT8      1 byte, signed
//   0xC1        INT16     2 bytes, signed, little-endian
//   0xC2        INT32     4 bytes, signed, little-endian
//   0xC3        LZF       compressed length, uncompressed length (lengths),
//                         then the compressed bytes
//   0xC4-0xFF   invalid   (corruption)
//
// A plain string is a length followed by that many bytes.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "persistence/rio.h"
#include "server/objects/object.h"

// Format version of snapshot files and DUMP payloads.
#define KSF_VERSION 9

// Length forms.
#define KSF_6BITLEN 0
#define KSF_14BITLEN 1
#define KSF_32BITLEN 0x80
#define KSF_64BITLEN 0x81
#define KSF_ENCVAL 3
// What a length load returns on failure.
#define KSF_LENERR UINT64_MAX

// Special string encodings (the low 6 bits after KSF_ENCVAL).
#define KSF_ENC_INT8 0
#define KSF_ENC_INT16 1
#define KSF_ENC_INT32 2
#define KSF_ENC_LZF 3

// Value type codes: one byte before each value.
#define KSF_TYPE_STRING 0
#define KSF_TYPE_LIST 1
#define KSF_TYPE_SET 2
#define KSF_TYPE_ZSET 3
#define KSF_TYPE_HASH 4
#define KSF_TYPE_ZSET_2 5
#define KSF_TYPE_MODULE 6
#define KSF_TYPE_MODULE_2 7
// 8 is not a value type.
#define KSF_TYPE_HASH_ZIPMAP 9
#define KSF_TYPE_LIST_ZIPLIST 10
#define KSF_TYPE_SET_INTSET 11
#define KSF_TYPE_ZSET_ZIPLIST 12
#define KSF_TYPE_HASH_ZIPLIST 13
#define KSF_TYPE_LIST_QUICKLIST 14
#define KSF_TYPE_STREAM_LISTPACKS 15

// True for the bytes that name a value type (0..7, 9..15).
#define ksfIsObjectType(t) (((t) >= 0 && (t) <= 7) || ((t) >= 9 && (t) <= 15))

// Record opcodes of the file layout, in the position of a type byte.
#define KSF_OPCODE_MODULE_AUX 247
#define KSF_OPCODE_IDLE 248
#define KSF_OPCODE_FREQ 249
#define KSF_OPCODE_AUX 250
#define KSF_OPCODE_RESIZEDB 251
#define KSF_OPCODE_EXPIRETIME_MS 252
#define KSF_OPCODE_EXPIRETIME 253
#define KSF_OPCODE_SELECTDB 254
#define KSF_OPCODE_EOF 255

// Item opcodes inside a module value (written as lengths before each item).
#define KSF_MODULE_OPCODE_EOF 0
#define KSF_MODULE_OPCODE_SINT 1
#define KSF_MODULE_OPCODE_UINT 2
#define KSF_MODULE_OPCODE_FLOAT 3
#define KSF_MODULE_OPCODE_DOUBLE 4
#define KSF_MODULE_OPCODE_STRING 5

// String load flags (combinable).
#define KSF_LOAD_NONE 0
#define KSF_LOAD_ENC (1 << 0)   // object that may be integer-encoded or shared
#define KSF_LOAD_PLAIN (1 << 1) // zmalloc'ed buffer plus its length
#define KSF_LOAD_SDS (1 << 2)   // sds

// Text-double markers.
#define KSF_DOUBLE_NAN 253
#define KSF_DOUBLE_POSINF 254
#define KSF_DOUBLE_NEGINF 255

// ---- Save side.

ssize_t ksfSaveType(rio *r, unsigned char type);
// 1, 2, 5 or 9 bytes: always the shortest form.
ssize_t ksfSaveLen(rio *r, uint64_t len);
ssize_t ksfSaveMillisecondTime(rio *r, long long t);
// A string, integer-encoded when it is the exact decimal text of a 32-bit
// value (at most 11 bytes), LZF-compressed when `ksfcompression` is on, it is
// longer than 20 bytes and compression saves at least 4 bytes, else plain.
ssize_t ksfSaveRawString(rio *r, const unsigned char *s, size_t len);
// 0xC3, both lengths, the compressed bytes.
ssize_t ksfSaveLzfBlob(rio *r, const void *data, size_t compress_len, size_t original_len);
ssize_t ksfSaveLongLongAsStringObject(rio *r, long long value);
// REQUIRES: obj is a string (int, raw or embstr).
ssize_t ksfSaveStringObject(rio *r, robj *obj);
ssize_t ksfSaveBinaryDoubleValue(rio *r, double val);
ssize_t ksfSaveBinaryFloatValue(rio *r, float val);
// The type byte of a value; panics on a type or encoding that has none.
ssize_t ksfSaveObjectType(rio *r, robj *o);

// ---- Load side.

// The byte (0..255) or -1.
int ksfLoadType(rio *r);
// A value type byte (0..7, 9..15), else -1 (also on a read failure).
int ksfLoadObjectType(rio *r);
// Seconds, or -1 on failure.
time_t ksfLoadTime(rio *r);
// Milliseconds, or LLONG_MAX on failure (test the stream's flag).
long long ksfLoadMillisecondTime(rio *r);
// 0 or -1. *isencoded (when given) tells whether a special string follows;
// *lenptr gets the length, or the encoding number when encoded.
int ksfLoadLenByRef(rio *r, int *isencoded, uint64_t *lenptr);
// The length (or encoding number), or KSF_LENERR.
uint64_t ksfLoadLen(rio *r, int *isencoded);
// A string object, an sds or a zmalloc'ed buffer according to flags, or NULL.
// With KSF_LOAD_PLAIN or KSF_LOAD_SDS *lenptr (when given) gets the length.
// Allocations sized by the input never abort: they fail the load.
void *ksfGenericLoadStringObject(rio *r, int flags, size_t *lenptr);
robj *ksfLoadStringObject(rio *r);
robj *ksfLoadEncodedStringObject(rio *r);
// Text double (old sorted sets). 0 or -1.
int ksfLoadDoubleValue(rio *r, double *val);
int ksfLoadBinaryDoubleValue(rio *r, double *val);
int ksfLoadBinaryFloatValue(rio *r, float *val);

// ---- Failure reports.

// Reports a broken (corruption_error 1) or short (0) KSF stream. Outside
// loading it logs at verbose level and returns, so the caller fails its
// operation (RESTORE, modules). When loading a file or in checker mode it
// ends the process; a read error from a replication socket returns so the
// replica retries, a corruption there ends the process.
void ksfReportError(int corruption_error, int linenum, const char *reason, ...)
    __attribute__((format(printf, 3, 4)));
#define ksfReportCorruptKSF(...) ksfReportError(1, __LINE__, __VA_ARGS__)
#define ksfReportReadError(...) ksfReportError(0, __LINE__, __VA_ARGS__)
