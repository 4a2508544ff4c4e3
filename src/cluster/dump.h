#pragma once
// DUMP payloads: one value in the KSF value encoding, made self-checking
// with a format version and a CRC-64, and the DUMP and RESTORE commands
// built on them (MIGRATE sends the same payloads).
//
//   OFFSET  SIZE    FIELD
//   0       1       KSF value type code
//   1       n - 11  the value in the KSF value encoding
//   n - 10  2       KSF format version, little-endian (KSF_VERSION)
//   n - 8   8       CRC-64 of bytes 0 .. n - 9, little-endian
//
// A payload is accepted when it has at least the 10 trailer bytes, its
// version is not newer than ours, and (unless checksum validation is off)
// its CRC-64 matches; its value is then loaded only when it ends exactly at
// n - 10.

#include <cstddef>

#include "persistence/rio.h"
#include "server/objects/object.h"

#define DUMP_TRAILER_LEN 10 // version + CRC-64

// Fills payload, which this initialises as a buffer stream over a new sds,
// with the payload of o (key goes to module save methods). The caller takes
// the sds from payload->io.buffer.ptr.
void dumpPayloadCreate(rio *payload, robj *o, robj *key);
// 0 when the payload may be loaded, -1 otherwise.
int dumpPayloadVerify(const unsigned char *p, size_t len);
// The value of a payload (borrowed; key goes to module load methods, with
// the configured sanitisation), or NULL (reported through ksfReportError)
// when the type is unknown, the value does not load, or it does not end
// exactly where the trailer starts. REQUIRES: dumpPayloadVerify accepted
// payload.
robj *dumpPayloadLoad(sds payload, sds key);
