#pragma once
// KSF value payloads: one value (everything after its type byte) written by
// ksfSaveObject and read back by ksfLoadObject. Snapshot files, diskless
// transfers, DUMP/RESTORE, MIGRATE and DEBUG's serialised length share them.
//
// Payloads, by type code (lengths and strings as in ksf_encoding.h; a blob
// is a string holding an in-memory encoding byte for byte):
//
//   CODE  IN MEMORY        PAYLOAD
//   0     string           one string
//   14    quicklist        node count; per node its ziplist blob (a node
//                          compressed in memory goes out as its LZF bytes)
//   11    intset           the intset blob
//   2     hash-table set   member count; the members
//   12    ziplist zset     the ziplist blob
//   5     skiplist zset    member count; per member, highest score first:
//                          member, 8-byte little-endian double
//   13    ziplist hash     the ziplist blob
//   4     hash-table hash  field count; per field: field, value
//   15    stream           see ksf_values_save.cpp
//   7     module value     type id (length); the type's items; length 0
//
// The loader also reads the older codes 1 (linked list), 3 (text-double
// scores), 6 (module items without opcodes), 9 (zipmap hash) and 10 (ziplist
// list). It picks the in-memory encoding from the configured limits, not
// from the stored form, validates every compact blob before adopting it,
// and treats every byte as hostile: any inconsistency is reported through
// ksfReportError and whatever was built is released.

#include <cstddef>
#include <sys/types.h>

#include "persistence/rio.h"
#include "server/objects/object.h"

struct rax;
struct streamCG;

// Results of ksfLoadObject through its error out-parameter.
#define KSF_LOAD_ERR_EMPTY_KEY 1 // valid, but an empty value: skip the key
#define KSF_LOAD_ERR_OTHER 2     // any failure (also the value set on entry)

// Writes the payload of o. key goes to module save methods only. Bytes
// written, or -1 on a stream failure. Panics on a type or encoding that has
// no payload form.
ssize_t ksfSaveObject(rio *r, robj *o, robj *key);
// The payload size of o, computed by ksfSaveObject without a stream.
size_t ksfSavedObjectLen(robj *o, robj *key);
// The two pieces of a stream payload: a pending-entries list (with the
// delivery data for a group's list, without for a consumer's) and a group's
// consumers. Bytes written or -1.
ssize_t ksfSaveStreamPEL(rio *r, struct rax *pel, int nacks);
ssize_t ksfSaveStreamConsumers(rio *r, struct streamCG *cg);

// Loads the payload of a value of type code `type`. key (owned by the caller)
// goes to module load methods only. The new value, or NULL with *error set
// (KSF_LOAD_ERR_EMPTY_KEY or KSF_LOAD_ERR_OTHER); error may be NULL.
robj *ksfLoadObject(int type, rio *r, sds key, int *error);
// Checker mode: skips one module value or module aux payload item by item
// and returns a placeholder string object "module-dummy-value".
robj *ksfLoadCheckModuleValue(rio *r, char *modulename);
