#pragma once
// Value objects: the reference-counted record behind every stored value,
// every parsed request argument and most reply fragments.
//
// Invariants:
//  1. A live object has refcount >= 1. OBJ_SHARED_REFCOUNT marks an immutable
//     object that lives for the whole process; its count never changes.
//     OBJ_STATIC_REFCOUNT marks an object on the stack; it is never retained.
//  2. String objects use one of three encodings: RAW (ptr is an sds of its
//     own), EMBSTR (ptr points at sds text inside the object's own block) or
//     INT (ptr holds the long long value itself, no allocation).
//  3. Every constructor stamps `lru` with the current LRU clock, or under an
//     LFU maxmemory policy with (minutes << 8) | LFU_INIT_VAL.
//
// All functions run on the main thread unless noted.

#include <cstddef>
#include <cstdint>

#include "foundation/sds.h"
#include "foundation/status.h"
#include "foundation/util.h" // MAX_LONG_DOUBLE_CHARS

typedef struct client client;
typedef struct moduleType moduleType;

// Object types (4 bits).
#define OBJ_STRING 0
#define OBJ_LIST 1
#define OBJ_SET 2
#define OBJ_ZSET 3
#define OBJ_HASH 4
#define OBJ_MODULE 5
#define OBJ_STREAM 6

// Payload encodings (4 bits). Codes 3 and 4 are unused.
#define OBJ_ENCODING_RAW 0
#define OBJ_ENCODING_INT 1
#define OBJ_ENCODING_HT 2
#define OBJ_ENCODING_ZIPLIST 5
#define OBJ_ENCODING_INTSET 6
#define OBJ_ENCODING_SKIPLIST 7
#define OBJ_ENCODING_EMBSTR 8
#define OBJ_ENCODING_QUICKLIST 9
#define OBJ_ENCODING_STREAM 10

#define OBJ_SHARED_REFCOUNT 2147483647       // INT_MAX: shared, never freed
#define OBJ_STATIC_REFCOUNT (2147483647 - 1) // object on the stack
#define OBJ_FIRST_SPECIAL_REFCOUNT OBJ_STATIC_REFCOUNT
#define OBJ_SHARED_INTEGERS 10000
#define OBJ_ENCODING_EMBSTR_SIZE_LIMIT 44
#define LFU_INIT_VAL 5

// The access stamp's LRU clock: seconds (LRU_CLOCK_RESOLUTION ms) modulo
// 2^LRU_BITS.
#define LRU_BITS 24
#define LRU_CLOCK_MAX ((1 << LRU_BITS) - 1)
#define LRU_CLOCK_RESOLUTION 1000

// Flags of compareStringObjectsWithFlags.
#define STRING_COMPARE_BINARY (1 << 0)
#define STRING_COMPARE_COLL (1 << 1)

// Layout: one 32-bit word holds type (bits 0-3), encoding (bits 4-7) and the
// 24-bit access stamp (bits 8-31); then the count and the payload word.
typedef struct keldoObject {
    unsigned type : 4;
    unsigned encoding : 4;
    unsigned lru : LRU_BITS;
    int refcount;
    void *ptr;
} robj;

// Payload of an OBJ_MODULE object: the module type and its opaque value,
// which the type's free method releases.
typedef struct moduleValue {
    moduleType *type;
    void *value;
} moduleValue;

// True for the two encodings whose ptr is an sds (raw and embstr).
#define sdsEncodedObject(objptr)                                                                             \
    ((objptr)->encoding == OBJ_ENCODING_RAW || (objptr)->encoding == OBJ_ENCODING_EMBSTR)

// Initialise an object that lives on the stack (never retained or freed).
#define initStaticStringObject(_var, _ptr)                                                                   \
    do {                                                                                                     \
        (_var).refcount = OBJ_STATIC_REFCOUNT;                                                               \
        (_var).type = OBJ_STRING;                                                                            \
        (_var).encoding = OBJ_ENCODING_RAW;                                                                  \
        (_var).ptr = (_ptr);                                                                                 \
    } while (0)

// ---- Constructors: each returns a new object with refcount 1 and a fresh
// access stamp; the caller owns that reference.

// Object of `type` over `ptr` (ownership of ptr passes to the object),
// encoding raw.
robj *createObject(int type, void *ptr);
// Raw string over a new sds copy of len bytes.
robj *createRawStringObject(const char *ptr, size_t len);
// Embedded string in one allocation. ptr NULL zero-fills the text; SDS_NOINIT
// leaves it uninitialised (the terminator is still written).
// REQUIRES: len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT.
robj *createEmbeddedStringObject(const char *ptr, size_t len);
// Writes len bytes into o, an embedded string created for exactly len bytes
// that nothing else references, and returns it as createEmbeddedStringObject
// would have made it (refcount 1, a new access stamp).
robj *refillEmbeddedStringObject(robj *o, const char *ptr, size_t len);
// A keyspace value hosted in its key's table entry: an embedded string
// whose allocation also holds the entry (see dictEntry) with a copy of the
// key, so that the key and its value take one allocation:
//
//   | robj | entry next | key: sdshdr8, keylen bytes, NUL | value: sdshdr8, len bytes, NUL |
//
// Refcount 1; the entry is not linked; the access stamp is stamp. Freeing
// the object frees the entry. REQUIRES: keylen <= DICT_EMBEDDED_KEY_MAX,
// len <= OBJ_ENCODING_EMBSTR_SIZE_LIMIT.
robj *createHostedStringObject(const char *key, size_t keylen, const char *ptr, size_t len, unsigned stamp);
// Longest key a hosted object holds (the table's DICT_EMBEDDED_KEY_MAX).
#define OBJ_HOSTED_KEY_MAX 255
// The entry inside a hosted object.
#define hostedObjectEntry(o) ((struct dictEntry *)((robj *)(o) + 1))
// 1 when o is an embedded string hosting a table entry. Such an object
// belongs to its key: it is never stored under another key.
static inline int objectIsHosted(const robj *o) {
    return o->encoding == OBJ_ENCODING_EMBSTR &&
           (const char *)o->ptr != (const char *)(o + 1) + sizeof(struct sdshdr8);
}
// 1 when o can be stored as a hosted copy under a key of keylen bytes: an
// embedded string.
static inline int objectCanBeHosted(const robj *o, size_t keylen) {
    return o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_EMBSTR && keylen <= OBJ_HOSTED_KEY_MAX;
}
// Embstr when len <= 44, else raw.
robj *createStringObject(const char *ptr, size_t len);
// As the two above, but NULL when the sds allocation fails.
robj *tryCreateRawStringObject(const char *ptr, size_t len);
robj *tryCreateStringObject(const char *ptr, size_t len);
// Integer string: a shared integer for 0..9999 when sharing is allowed
// (valueobj set refuses sharing under a maxmemory LRU/LFU policy), else a new
// int-encoded object.
robj *createStringObjectFromLongLongWithOptions(long long value, int valueobj);
robj *createStringObjectFromLongLong(long long value);
// For values that will be stored under keys.
robj *createStringObjectFromLongLongForValue(long long value);
// Text of a long double, human-friendly form when humanfriendly is set.
robj *createStringObjectFromLongDouble(long double value, int humanfriendly);
// Private copy of a string object with the same encoding.
robj *dupStringObject(const robj *o);
robj *createQuicklistObject(void);
robj *createZiplistObject(void);
robj *createSetObject(void);
robj *createIntsetObject(void);
robj *createHashObject(void);
robj *createZsetObject(void);
robj *createZsetZiplistObject(void);
robj *createStreamObject(void);
// Module value object; value is owned by moduletype from now on.
robj *createModuleObject(moduleType *mt, void *value);

// ---- Reference counting.

// Takes one more reference. Panics on a stack object; no-op when shared.
void incrRefCount(robj *o);
// Drops one reference, freeing payload and object at the last one. Panics
// when the count is already <= 0; no-op when shared.
void decrRefCount(robj *o);
// decrRefCount for callbacks that receive an untyped pointer.
void decrRefCountVoid(void *o);
// Marks an object shared. REQUIRES: o->refcount == 1. Returns o.
robj *makeObjectShared(robj *o);

// ---- Payload destructors, by type (the object itself is not freed).
void freeStringObject(robj *o);
void freeListObject(robj *o);
void freeSetObject(robj *o);
void freeZsetObject(robj *o);
void freeHashObject(robj *o);
void freeModuleObject(robj *o);
void freeStreamObject(robj *o);

// ---- Checks, encoding, decoding, comparison.

// Replies WRONGTYPE and returns 1 when o exists and is not of `type`; else 0.
int checkType(client *c, robj *o, int type);
// C_OK with *llval set when the whole sds is a strict 64-bit decimal.
int isSdsRepresentableAsLongLong(sds s, long long *llval);
// REQUIRES: o is a string.
int isObjectRepresentableAsLongLong(robj *o, long long *llval);
// Returns the object to keep in place of o (possibly o itself); when it is a
// different object, o's reference has been released. REQUIRES: o is a string.
robj *tryObjectEncoding(robj *o);
// Shrinks a raw string whose spare room exceeds a tenth of its length.
void trimStringObjectIfNeeded(robj *o);
// raw/embstr: o with one more reference; int: a new string of its text.
robj *getDecodedObject(robj *o);
// Compares two string objects: STRING_COMPARE_BINARY (memcmp, then length)
// or STRING_COMPARE_COLL (strcoll). <0, 0, >0.
int compareStringObjectsWithFlags(robj *a, robj *b, int flags);
int compareStringObjects(robj *a, robj *b);
int collateStringObjects(robj *a, robj *b);
// 1 when equal as binary strings.
int equalStringObjects(robj *a, robj *b);
// The same as a list match method (lists of string objects).
int listMatchObjects(void *a, void *b);
// Length of the string (decimal digits and sign for int encoding).
size_t stringObjectLen(robj *o);
// Encoding name as OBJECT ENCODING reports it.
const char *strEncoding(int encoding);

// ---- Numeric getters. Plain forms return C_OK/C_ERR and read NULL as 0.
// OrReply forms send an error reply (msg, when given, replaces the default
// text) and return C_ERR, leaving *target untouched except where noted.

int getDoubleFromObject(const robj *o, double *target);
int getDoubleFromObjectOrReply(client *c, robj *o, double *target, const char *msg);
int getLongDoubleFromObject(robj *o, long double *target);
int getLongDoubleFromObjectOrReply(client *c, robj *o, long double *target, const char *msg);
int getLongLongFromObject(robj *o, long long *target);
int getLongLongFromObjectOrReply(client *c, robj *o, long long *target, const char *msg);
int getLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg);
// min <= value <= max. *target receives the parsed value even when out of range.
int getRangeLongFromObjectOrReply(client *c, robj *o, long min, long max, long *target, const char *msg);
int getPositiveLongFromObjectOrReply(client *c, robj *o, long *target, const char *msg);
// *target written only on success.
int getIntFromObjectOrReply(client *c, robj *o, int *target, const char *msg);

// ---- Access stamp.

// Restores an access hint read from a snapshot or RESTORE; 1 when set.
int objectSetLRUOrLFU(robj *val, long long lfu_freq, long long lru_idle, long long lru_clock,
                      int lru_multiplier);
