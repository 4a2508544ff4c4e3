#pragma once
// The hash type layer: field -> value maps under one key, over two payload
// encodings, and the only code that knows them. Hash commands, COPY, SORT,
// persistence, DEBUG DIGEST and modules read and change hashes through it.
//
// Encodings of an OBJ_HASH object:
//   OBJ_ENCODING_ZIPLIST  one ziplist of alternating entries
//                         field, value, field, value ...; new pairs go at the
//                         tail, an update replaces the value entry in place.
//                         Numbers may be stored as integer entries.
//   OBJ_ENCODING_HT       a dict of type hashFieldDictType (sds -> sds).
//
// Invariants:
//  1. Conversion is one way, ziplist to hash table. A ziplist hash never
//     holds more than hash-max-ziplist-entries pairs (hashTypeSet converts
//     after the pair that passes the count), nor more than the ziplist can
//     safely hold (hashTypeSet converts before such a pair is written,
//     whatever path writes it). The length rule, no field or value longer
//     than hash-max-ziplist-value bytes, holds for what HSET, HMSET, HSETNX
//     and modules write (hashTypeTryConversion, before they write) and for
//     what the loader accepts; HINCRBY and HINCRBYFLOAT do not run it, so a
//     ziplist hash may hold a longer field or number they wrote.
//  2. A ziplist hash holds an even number of entries and no field twice.
//
// Main thread only. Every operation panics with "Unknown hash encoding" on an
// object of another encoding.

#include <cstddef>

#include "foundation/sds.h"
#include "foundation/encodings/ziplist.h"
#include "server/objects/object.h"

struct dictIterator;
struct dictEntry;

// Item selectors of the iterator accessors.
#define HASH_ITEM_FIELD 1
#define HASH_ITEM_VALUE 2

// Flags of hashTypeSet: which of the passed sds the layer takes over.
#define HASH_SET_COPY 0
#define HASH_SET_TAKE_FIELD (1 << 0)
#define HASH_SET_TAKE_VALUE (1 << 1)

typedef struct hashTypeIterator {
    robj *subject;
    int encoding;            // the subject's encoding when the iterator was made
    unsigned char *fptr;     // ziplist: current field entry, NULL before the first step
    unsigned char *vptr;     // ziplist: current value entry, NULL before the first step
    struct dictIterator *di; // hash table: a non-safe dict iterator
    struct dictEntry *de;    // hash table: the current entry
} hashTypeIterator;

// Converts a ziplist hash before HSET/HMSET/HSETNX write argv[start..end]
// when a string argument is longer than hash-max-ziplist-value or the
// ziplist cannot safely grow by their summed length. Nothing on a table.
void hashTypeTryConversion(robj *o, robj **argv, int start, int end);
// Converts to enc. A hash table cannot be converted ("Not implemented").
void hashTypeConvert(robj *o, int enc);
// REQUIRES: o is a ziplist hash. Target OBJ_ENCODING_ZIPLIST does nothing.
void hashTypeConvertZiplist(robj *o, int enc);

// Ziplist lookup: 0 and the value (string *vstr/*vlen or integer *vll, with
// *vstr NULL) when found, -1 when absent. REQUIRES: o is a ziplist hash.
int hashTypeGetFromZiplist(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll);
// Table lookup: the stored value sds (borrowed), or NULL.
// REQUIRES: o is a table hash.
sds hashTypeGetFromHashTable(robj *o, sds field);
// C_OK with the value as above (a table value comes back as its bytes),
// C_ERR when absent.
int hashTypeGetValue(robj *o, sds field, unsigned char **vstr, unsigned int *vlen, long long *vll);
// A new string object of the value (caller owns it), or NULL when absent.
robj *hashTypeGetValueObject(robj *o, sds field);
// Length of the value in bytes (an integer entry counts its decimal
// characters, sign included); 0 when absent.
size_t hashTypeGetValueLength(robj *o, sds field);
// 1 when the field exists, else 0.
int hashTypeExists(robj *o, sds field);
// Sets field to value: 1 when an existing value was replaced, 0 when a pair
// was added. flags say which sds the layer takes over; what it takes and
// does not store it frees. May convert the hash (invariant 1).
int hashTypeSet(robj *o, sds field, sds value, int flags);
// 1 when the field was removed, else 0. A table that became sparse shrinks.
int hashTypeDelete(robj *o, sds field);
// Number of fields.
unsigned long hashTypeLength(const robj *o);

// A new iterator over o (released with hashTypeReleaseIterator). The hash
// must not change while it is in use.
hashTypeIterator *hashTypeInitIterator(robj *subject);
void hashTypeReleaseIterator(hashTypeIterator *hi);
// C_OK when positioned on the next pair, C_ERR at the end.
int hashTypeNext(hashTypeIterator *hi);
// Current field or value of a ziplist iterator (string or integer).
void hashTypeCurrentFromZiplist(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                                long long *vll);
// Current field (what has HASH_ITEM_FIELD) or value sds of a table iterator
// (borrowed).
sds hashTypeCurrentFromHashTable(hashTypeIterator *hi, int what);
// Either of the two above (a table string comes back as bytes).
void hashTypeCurrentObject(hashTypeIterator *hi, int what, unsigned char **vstr, unsigned int *vlen,
                           long long *vll);
// The current field or value as a new sds (integers in decimal).
sds hashTypeCurrentObjectNewSds(hashTypeIterator *hi, int what);

// The hash under key for writing; a new empty hash is added when the key is
// missing. NULL after a WRONGTYPE reply.
robj *hashTypeLookupWriteOrCreate(client *c, robj *key);
// A deep copy with the same encoding (no key, no TTL).
robj *hashTypeDup(robj *o);
// One random pair of a hash of count fields into *field and, when val is not
// NULL, *val. Views into the hash: valid until it changes.
void hashTypeRandomElement(robj *hashobj, unsigned long count, ziplistEntry *field, ziplistEntry *val);
// A new sds of the entry (integer in decimal).
sds hashSdsFromZiplistEntry(ziplistEntry *e);
// A bulk reply of the entry.
void hashReplyFromZiplistEntry(client *c, ziplistEntry *e);
// Checks a ziplist blob of size bytes meant to be a hash: 1 valid, 0 not.
// Without deep the header only; with deep also an even entry count and no
// field twice.
int hashZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);
