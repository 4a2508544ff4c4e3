#pragma once
// dict: the general hash table, with incremental rehashing.
//
// A table keeps two bucket arrays. ht[0] is the live one; while a resize is
// in progress ht[1] is the target, and buckets move from ht[0] to ht[1] a few
// at a time (one per lookup, insertion or deletion, and in timed slices from
// the periodic timer), so that no single operation pays for the whole move.
// Keys and values are untyped; hashing, comparison, copying and freeing are
// delegated to a dictType.
//
// Invariants:
//  1. ht[i].size is 0 (no array) or a power of two >= DICT_HT_INITIAL_SIZE;
//     ht[i].sizemask == ht[i].size - 1.
//  2. rehashidx == -1  <=>  not rehashing  <=>  ht[1] is empty (size 0).
//  3. While rehashing, every bucket of ht[0] below rehashidx is empty and new
//     entries go into ht[1] only.
//  4. pauserehash > 0 only while a safe iterator or a dictScan() call is
//     active; while it is, no rehash step runs, so entries do not move.
//  5. An unsafe iterator only allows dictNext(); the table's fingerprint at
//     release must equal the one taken at the first step.
// Not thread-safe: a table belongs to one thread (the main thread).

#include <cstddef>
#include <cstdint>

#define DICT_OK 0
#define DICT_ERR 1

#define DICT_HT_INITIAL_SIZE 4

// An entry. One made by dictAddRawCopyKey holds its own copy of a short
// sds key in place of the `key` pointer (bit 0 of `next` set): the key's
// sds header and bytes follow `v` in the same allocation, and dictGetKey
// points at them. The key destructor is never called for such a key.
//
// A hosted entry (bits 0 and 1 of `next` set) is the tail of its value's
// own allocation, made by the value's owner:
//
//   | value (DICT_HOSTED_VAL_OFFSET bytes) | next | key: sdshdr8, bytes, NUL | ... |
//                                           ^ the entry
//
// It has no `v` and no `key` field: dictGetVal is the address
// DICT_HOSTED_VAL_OFFSET bytes before the entry, and the key follows
// `next`. Freeing the value (through the value destructor) frees the entry
// with it: the table never frees a hosted entry itself, and never sets its
// value (dictReplaceEntry swaps the whole entry instead).
typedef struct dictEntry {
    struct dictEntry *next; // next entry of the same bucket chain; bits 0-1: DICT_ENTRY_ flags
    union {
        void *val;
        uint64_t u64;
        int64_t s64;
        double d;
    } v;
    void *key; // absent when the key is embedded
} dictEntry;

// Longest sds key an entry embeds (its header is then the 3-byte sdshdr8).
#define DICT_EMBEDDED_KEY_MAX 255
#define DICT_EMBEDDED_KEY_HDR 3

// Flag bits of `next`.
#define DICT_ENTRY_EMBEDDED_KEY 1
#define DICT_ENTRY_HOSTED 2 // always with DICT_ENTRY_EMBEDDED_KEY
#define DICT_ENTRY_FLAGS 3
// Bytes of a hosted entry's value, which sits right before the entry.
#define DICT_HOSTED_VAL_OFFSET 16

static inline int dictEntryHasEmbeddedKey(const dictEntry *de) {
    return (int)((uintptr_t)de->next & DICT_ENTRY_EMBEDDED_KEY);
}
static inline int dictEntryIsHosted(const dictEntry *de) {
    return (int)(((uintptr_t)de->next & DICT_ENTRY_HOSTED) >> 1);
}
static inline dictEntry *dictEntryNext(const dictEntry *de) {
    return (dictEntry *)((uintptr_t)de->next & ~(uintptr_t)DICT_ENTRY_FLAGS);
}
// Links de to n, keeping de's own flags.
static inline void dictEntrySetNext(dictEntry *de, dictEntry *n) {
    de->next = (dictEntry *)(((uintptr_t)de->next & DICT_ENTRY_FLAGS) | (uintptr_t)n);
}
// The sds key inside a hosted entry.
static inline char *dictHostedEntryKey(dictEntry *de) {
    return (char *)de + sizeof(dictEntry *) + DICT_EMBEDDED_KEY_HDR;
}

typedef struct dictType {
    uint64_t (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
    // moreMem: byte size of the bucket array a growth would allocate;
    // usedRatio: used / size of ht[0]. 0 vetoes the growth.
    int (*expandAllowed)(size_t moreMem, double usedRatio);
} dictType;

// One bucket array.
typedef struct dictht {
    dictEntry **table;
    unsigned long size;
    unsigned long sizemask;
    unsigned long used;
} dictht;

typedef struct dict {
    dictType *type;
    void *privdata;
    dictht ht[2];
    long rehashidx;      // -1 when not rehashing, else next bucket of ht[0] to move
    int16_t pauserehash; // > 0: rehash steps are paused
} dict;

// A safe iterator (safe == 1) allows adds, finds and deletes during the
// iteration; an unsafe one allows only dictNext(). In both, the entry just
// returned may be deleted.
typedef struct dictIterator {
    dict *d;
    long index;
    int table, safe;
    dictEntry *entry, *nextEntry;
    long long fingerprint; // unsafe iterators: table digest at the first step
} dictIterator;

typedef void(dictScanFunction)(void *privdata, const dictEntry *de);
typedef void(dictScanBucketFunction)(void *privdata, dictEntry **bucketref);

// Process-wide resize policy (see dictSetResizeEnabled).
typedef enum {
    DICT_RESIZE_ENABLE = 0, // grow when full, shrink on request
    DICT_RESIZE_AVOID = 1,  // a child shares memory: grow only when overloaded
    DICT_RESIZE_FORBID = 2, // inside a child: never grow nor rehash
} dictResizeEnable;

/* ---- Accessors ---- */

#define dictFreeVal(d, entry)                                                                                \
    do {                                                                                                     \
        if ((d)->type->valDestructor) (d)->type->valDestructor((d)->privdata, dictEntryVal(entry));          \
    } while (0)

#define dictSetVal(d, entry, _val_)                                                                          \
    do {                                                                                                     \
        if ((d)->type->valDup)                                                                               \
            (entry)->v.val = (d)->type->valDup((d)->privdata, _val_);                                        \
        else                                                                                                 \
            (entry)->v.val = (_val_);                                                                        \
    } while (0)

#define dictSetSignedIntegerVal(entry, _val_)                                                                \
    do { (entry)->v.s64 = (_val_); } while (0)
#define dictSetUnsignedIntegerVal(entry, _val_)                                                              \
    do { (entry)->v.u64 = (_val_); } while (0)
#define dictSetDoubleVal(entry, _val_)                                                                       \
    do { (entry)->v.d = (_val_); } while (0)

#define dictFreeKey(d, entry)                                                                                \
    do {                                                                                                     \
        if ((d)->type->keyDestructor && !dictEntryHasEmbeddedKey(entry))                                     \
            (d)->type->keyDestructor((d)->privdata, (entry)->key);                                           \
    } while (0)

#define dictSetKey(d, entry, _key_)                                                                          \
    do {                                                                                                     \
        if ((d)->type->keyDup)                                                                               \
            (entry)->key = (d)->type->keyDup((d)->privdata, _key_);                                          \
        else                                                                                                 \
            (entry)->key = (void *)(_key_);                                                                  \
    } while (0)

#define dictCompareKeys(d, key1, key2)                                                                       \
    (((d)->type->keyCompare) ? (d)->type->keyCompare((d)->privdata, key1, key2) : (key1) == (key2))

#define dictHashKey(d, key) (d)->type->hashFunction(key)
static_assert(offsetof(dictEntry, key) - sizeof(dictEntry *) == (DICT_ENTRY_HOSTED << 2),
              "a hosted entry's key starts 8 bytes before an embedded one's");
static inline void *dictGetKey(const dictEntry *he) {
    uintptr_t flags = (uintptr_t)he->next;
    if (!(flags & DICT_ENTRY_EMBEDDED_KEY)) return he->key;
    // Right after `v`, or right after `next` in a hosted entry.
    return (char *)he + (offsetof(dictEntry, key) + DICT_EMBEDDED_KEY_HDR) -
           ((flags & DICT_ENTRY_HOSTED) << 2);
}
// The value: for a hosted entry the object just before it.
static inline void *dictEntryVal(const dictEntry *he) {
    return dictEntryIsHosted(he) ? (void *)((uintptr_t)he - DICT_HOSTED_VAL_OFFSET) : he->v.val;
}
#define dictGetVal(he) dictEntryVal(he)
#define dictGetSignedIntegerVal(he) ((he)->v.s64)
#define dictGetUnsignedIntegerVal(he) ((he)->v.u64)
#define dictGetDoubleVal(he) ((he)->v.d)
#define dictSlots(d) ((d)->ht[0].size + (d)->ht[1].size)
#define dictSize(d) ((d)->ht[0].used + (d)->ht[1].used)
#define dictIsRehashing(d) ((d)->rehashidx != -1)
#define dictPauseRehashing(d) (d)->pauserehash++
#define dictResumeRehashing(d) (d)->pauserehash--

/* ---- API ---- */

// New empty table (no bucket array until the first insertion). Never NULL.
dict *dictCreate(dictType *type, void *privDataPtr);

// Creates or resizes the table to hold `size` entries (next power of two,
// at least 4). A resize of an allocated table starts an incremental rehash.
// DICT_ERR when rehashing, when size < used, when the size overflows or
// equals the current size. Allocation failure aborts (out-of-memory hook).
int dictExpand(dict *d, unsigned long size);

// As dictExpand, but a failed allocation returns DICT_ERR; every other
// refusal returns DICT_OK. For sizes taken from untrusted input.
int dictTryExpand(dict *d, unsigned long size);

// Adds key -> val (val through valDup). DICT_ERR when the key exists (the
// table is unchanged) or a due growth was refused.
int dictAdd(dict *d, void *key, void *val);

// Adds an entry with the key set and the value unset; the caller sets it.
// NULL when the key exists (its entry stored in *existing when non-NULL)
// or a due growth was refused.
dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing);

// The key's existing entry, or a new one with the value unset.
dictEntry *dictAddOrFind(dict *d, void *key);

// As dictAddRaw for a table of sds keys, but a new entry gets its own copy
// of the key (the caller keeps the one given): inside the entry when it is
// at most DICT_EMBEDDED_KEY_MAX bytes long, else from sdsdup.
dictEntry *dictAddRawCopyKey(dict *d, void *key, dictEntry **existing);

// Where key would be added: an opaque position, or NULL when the key
// exists (its entry stored in *existing when non-NULL) or a due growth was
// refused. Takes the rehash step an insertion takes; the position stays
// good until the table changes.
void *dictFindPositionForInsert(dict *d, const void *key, dictEntry **existing);

// At a position from dictFindPositionForInsert for key: a new entry with
// its own copy of the sds key, as dictAddRawCopyKey makes it, value unset.
dictEntry *dictInsertAtPositionCopyKey(dict *d, void *key, void *position);

// At a position from dictFindPositionForInsert for the entry's key: links a
// hosted entry made by the caller (flags DICT_ENTRY_EMBEDDED_KEY and
// DICT_ENTRY_HOSTED set, next otherwise NULL).
void dictInsertHostedAtPosition(dict *d, dictEntry *entry, void *position);

// A detached entry with its own copy of the sds key (as
// dictAddRawCopyKey makes them), value unset, for dictReplaceEntry.
dictEntry *dictCreateEntryCopyKey(dict *d, void *key);

// Puts newde in olde's place in its bucket chain (either table while
// rehashing) and returns DICT_OK; DICT_ERR when olde is not linked. The
// keys must be equal. newde keeps its own flags; olde is unlinked and left
// to the caller, nothing is freed. No rehash step: iterators and scans
// stay valid, except one whose saved next entry is olde.
int dictReplaceEntry(dict *d, dictEntry *olde, dictEntry *newde);

// Adds (returns 1) or overwrites the value (returns 0). The new value is
// stored before the old one is destroyed, so replacing a value by itself is
// safe for reference-counted values. Not for tables with hosted entries.
int dictReplace(dict *d, void *key, void *val);

// Removes and destroys the key's entry: DICT_OK, or DICT_ERR when absent.
int dictDelete(dict *d, const void *key);

// Unlinks the key's entry and returns it with key and value intact; the
// caller passes it to dictFreeUnlinkedEntry(). NULL when absent.
dictEntry *dictUnlink(dict *d, const void *key);

// Destroys key and value through the type and frees the entry. NULL is a no-op.
void dictFreeUnlinkedEntry(dict *d, dictEntry *he);

// Frees every entry, both arrays and the table record.
void dictRelease(dict *d);

// The key's entry or NULL.
dictEntry *dictFind(dict *d, const void *key);

// The key's value pointer or NULL.
void *dictFetchValue(dict *d, const void *key);

// Most keys dictPrefetch takes at once.
#define DICT_PREFETCH_MAX 16

// Asks the CPU to bring in what finding n keys (given by their hashes, at
// most DICT_PREFETCH_MAX) will read: their buckets, and the first entries
// of each bucket's chain with their keys and values; then, with
// prefetchVal, what that function asks for of the value of each chain's
// first entry (it may read the value, which the previous rounds are
// bringing in). The loads of all the keys overlap, where the finds
// themselves would wait for each miss in turn. Changes nothing, and takes
// no rehash step; a find is still needed.
void dictPrefetch(dict *d, const uint64_t *hashes, int n, void (*prefetchVal)(const void *val) = NULL);

// Shrinks towards the element count (at least 4 buckets). DICT_ERR when the
// resize policy is not DICT_RESIZE_ENABLE or a rehash is running.
int dictResize(dict *d);

// Allocated iterators; release with dictReleaseIterator().
dictIterator *dictGetIterator(dict *d);
dictIterator *dictGetSafeIterator(dict *d);
// The next entry, or NULL at the end.
dictEntry *dictNext(dictIterator *iter);
// Ends the iteration and frees the iterator. An unsafe iterator whose table
// changed shape during the iteration ends the process.
void dictReleaseIterator(dictIterator *iter);

// A random entry, or NULL when the table is empty.
dictEntry *dictGetRandomKey(dict *d);
// A random entry picked among up to 15 sampled ones (fairer for tables with
// uneven chains); NULL when the table is empty.
dictEntry *dictGetFairRandomKey(dict *d);
// Stores up to count entries, sampled from consecutive buckets starting at a
// random position, into des; returns how many. Entries may repeat only if
// the table changes between calls. REQUIRES: des holds count pointers.
unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count);

// Writes the bucket statistics text into buf, never past bufsize bytes,
// always NUL-terminated (when bufsize > 0).
void dictGetStats(char *buf, size_t bufsize, dict *d);

// SipHash-1-2 of the bytes under the process-wide seed; the case-insensitive
// variant folds ASCII letters.
uint64_t dictGenHashFunction(const void *key, int len);
uint64_t dictGenCaseHashFunction(const unsigned char *buf, int len);

// Frees every entry and both arrays; the record stays, empty. callback, when
// given, is called with privdata every 65536 buckets of a long flush.
void dictEmpty(dict *d, void(callback)(void *));

// Sets the process-wide resize policy (a dictResizeEnable value).
void dictSetResizeEnabled(int enable);

// Moves up to n buckets. 1 when more remain, 0 when done or not allowed.
int dictRehash(dict *d, int n);

// Rehashes in steps of 100 buckets until done or more than ms milliseconds
// have passed on the monotonic clock; returns 100 x the completed steps.
// 0 at once when rehashing is paused.
int dictRehashMilliseconds(dict *d, int ms);

// The process-wide 16-byte hash seed. Set once at start-up, before any table
// hashes a key.
void dictSetHashFunctionSeed(uint8_t *seed);
uint8_t *dictGetHashFunctionSeed(void);

// Visits the entries of one cursor position and returns the next cursor
// (0 ends the scan). A full scan from 0 back to 0 reports every entry present
// during the whole scan at least once, across any resizes between calls.
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata);

// The type's hash of key.
uint64_t dictGetHash(dict *d, const void *key);

// The address of the link pointing to the entry whose key pointer is
// oldptr (compared by pointer only), in the bucket given by hash; NULL when
// none; entries holding their key inside are never matched. Does no rehash
// step. A link inside an entry carries that entry's flags.
dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash);

// 64-bit digest of both tables' addresses, sizes and counts.
long long dictFingerprint(dict *d);
