#pragma once
// The set type layer: distinct member strings under one key, over two
// payload encodings, and the only code that knows them. Set commands, SORT,
// COPY, persistence, DEBUG DIGEST, lazy freeing and modules use it.
//
// Encodings of an OBJ_SET object:
//   OBJ_ENCODING_INTSET  an intset: every member is a strict decimal 64-bit
//                        integer (no sign '+', no leading zero, no blank),
//                        stored as an integer and reported in decimal.
//   OBJ_ENCODING_HT      a dict of type sdsSetDictType: member sds keys, no
//                        values.
//
// Invariants:
//  1. Conversion is one way, intset to hash table: on the first member that
//     is not a strict integer, or when the intset passes
//     min(set-max-intset-entries, 2^30) members.
//  2. A member handed out by the iterator or the random pick of an intset
//     set comes as an integer with a NULL sds; of a table set as the stored
//     sds (borrowed) with the integer SET_NO_INTEGER.
//
// Main thread only. An object of another encoding panics with "Unknown set
// encoding".

#include <cstdint>

#include "foundation/sds.h"
#include "server/objects/object.h"

struct dictIterator;

// Hard cap of the intset encoding, whatever set-max-intset-entries says.
#define SET_MAX_INTSET_ENTRIES_CAP (1UL << 30)
// The integer handed out with a table member (invariant 2).
#define SET_NO_INTEGER (-123456789)

typedef struct setTypeIterator {
    robj *subject;
    int encoding;            // the subject's encoding when the iterator was made
    int ii;                  // intset: the next position
    struct dictIterator *di; // hash table: a non-safe dict iterator
} setTypeIterator;

// A new empty set suited to its first member value (not added): an intset
// when value is a strict decimal integer, else a hash table.
robj *setTypeCreate(sds value);
// 1 when value was added, 0 when it was already a member. May convert.
int setTypeAdd(robj *subject, sds value);
// 1 when value was removed, 0 when it was not a member. A table that became
// sparse shrinks.
int setTypeRemove(robj *subject, sds value);
// 1 when value is a member, else 0 (never converts).
int setTypeIsMember(robj *subject, sds value);
// Number of members.
unsigned long setTypeSize(const robj *subject);
// Converts an intset set to enc, which must be OBJ_ENCODING_HT.
void setTypeConvert(robj *subject, int enc);

// A new iterator (released with setTypeReleaseIterator). The set must not
// change while it is in use.
setTypeIterator *setTypeInitIterator(robj *subject);
void setTypeReleaseIterator(setTypeIterator *si);
// The encoding and the next member by invariant 2; -1 at the end.
int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele);
// The next member as a new sds (caller frees), or NULL at the end.
sds setTypeNextObject(setTypeIterator *si);
// The encoding and one random member by invariant 2.
// REQUIRES: the set is not empty.
int setTypeRandomElement(robj *setobj, sds *sdsele, int64_t *llele);
// A deep copy with the same encoding and members.
robj *setTypeDup(robj *o);
