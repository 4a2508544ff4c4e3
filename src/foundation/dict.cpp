#include "foundation/dict.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/clocks/monotonic.h"
#include "foundation/mt19937-64.h"
#include "foundation/sds.h"
#include "foundation/serverassert.h"
#include "foundation/hashing/siphash.h"
#include "foundation/zmalloc.h"

// Resize policy and the ratio beyond which even DICT_RESIZE_AVOID grows.
static dictResizeEnable dict_can_resize = DICT_RESIZE_ENABLE;
static const unsigned long dict_force_resize_ratio = 5;

/* -------------------------- hash functions -------------------------- */

static uint8_t dict_hash_function_seed[16];

void dictSetHashFunctionSeed(uint8_t *seed) {
    memcpy(dict_hash_function_seed, seed, sizeof(dict_hash_function_seed));
}

uint8_t *dictGetHashFunctionSeed(void) { return dict_hash_function_seed; }

uint64_t dictGenHashFunction(const void *key, int len) {
    return siphash((const uint8_t *)key, (size_t)len, dict_hash_function_seed);
}

uint64_t dictGenCaseHashFunction(const unsigned char *buf, int len) {
    return siphash_nocase(buf, (size_t)len, dict_hash_function_seed);
}

/* ----------------------------- helpers ----------------------------- */

static void _dictReset(dictht *ht) {
    ht->table = NULL;
    ht->size = 0;
    ht->sizemask = 0;
    ht->used = 0;
}

// Pointer equality first: it is the common case for lookups of a key the
// caller got from the table itself, and it spares the compare callback.
static inline bool keysMatch(dict *d, const void *key, const void *stored) {
    return key == stored || (d->type->keyCompare && d->type->keyCompare(d->privdata, key, stored));
}

static inline void _dictRehashStep(dict *d) {
    if (d->pauserehash == 0) dictRehash(d, 1);
}

// Smallest power of two >= size, at least DICT_HT_INITIAL_SIZE.
static unsigned long _dictNextPower(unsigned long size) {
    if (size >= (unsigned long)LONG_MAX) return (unsigned long)LONG_MAX + 1LU;
    unsigned long i = DICT_HT_INITIAL_SIZE;
    while (i < size) i *= 2;
    return i;
}

/* ------------------------- create / expand ------------------------- */

dict *dictCreate(dictType *type, void *privDataPtr) {
    dict *d = (dict *)zmalloc(sizeof(*d));
    _dictReset(&d->ht[0]);
    _dictReset(&d->ht[1]);
    d->type = type;
    d->privdata = privDataPtr;
    d->rehashidx = -1;
    d->pauserehash = 0;
    return d;
}

// malloc_failed NULL: allocate with the aborting allocator. Otherwise a
// failed allocation sets *malloc_failed and returns DICT_ERR.
static int _dictExpand(dict *d, unsigned long size, int *malloc_failed) {
    if (malloc_failed) *malloc_failed = 0;
    if (dictIsRehashing(d) || d->ht[0].used > size) return DICT_ERR;

    unsigned long realsize = _dictNextPower(size);
    if (realsize < size || realsize > SIZE_MAX / sizeof(dictEntry *)) return DICT_ERR;
    if (realsize == d->ht[0].size) return DICT_ERR;

    dictht n;
    n.size = realsize;
    n.sizemask = realsize - 1;
    n.used = 0;
    if (malloc_failed) {
        n.table = (dictEntry **)ztrycalloc(realsize * sizeof(dictEntry *));
        if (n.table == NULL) {
            *malloc_failed = 1;
            return DICT_ERR;
        }
    } else {
        n.table = (dictEntry **)zcalloc(realsize * sizeof(dictEntry *));
    }

    if (d->ht[0].table == NULL) { // first allocation: nothing to move
        d->ht[0] = n;
        return DICT_OK;
    }
    d->ht[1] = n;
    d->rehashidx = 0;
    return DICT_OK;
}

int dictExpand(dict *d, unsigned long size) { return _dictExpand(d, size, NULL); }

int dictTryExpand(dict *d, unsigned long size) {
    int malloc_failed;
    _dictExpand(d, size, &malloc_failed);
    return malloc_failed ? DICT_ERR : DICT_OK;
}

int dictResize(dict *d) {
    if (dict_can_resize != DICT_RESIZE_ENABLE || dictIsRehashing(d)) return DICT_ERR;
    unsigned long minimal = d->ht[0].used;
    if (minimal < DICT_HT_INITIAL_SIZE) minimal = DICT_HT_INITIAL_SIZE;
    return dictExpand(d, minimal);
}

// Grows ht[0] before an insertion when the policy says it is due and the
// type does not veto it. DICT_ERR only when a due growth was refused.
static int _dictExpandIfNeeded(dict *d) {
    if (dictIsRehashing(d)) return DICT_OK;
    if (d->ht[0].size == 0) return dictExpand(d, DICT_HT_INITIAL_SIZE);

    unsigned long used = d->ht[0].used, size = d->ht[0].size;
    bool due = (dict_can_resize == DICT_RESIZE_ENABLE && used >= size) ||
               (dict_can_resize != DICT_RESIZE_FORBID && used / size > dict_force_resize_ratio);
    if (!due) return DICT_OK;
    // The type may veto a growth (e.g. near the memory limit). Asked only
    // when a growth is due; the callback has no side effects.
    if (d->type->expandAllowed &&
        !d->type->expandAllowed(_dictNextPower(used + 1) * sizeof(dictEntry *), (double)used / size))
        return DICT_OK;
    return dictExpand(d, used + 1);
}

/* ------------------------------ rehash ------------------------------ */

int dictRehash(dict *d, int n) {
    if (dict_can_resize == DICT_RESIZE_FORBID || !dictIsRehashing(d)) return 0;
    if (dict_can_resize == DICT_RESIZE_AVOID) {
        unsigned long s0 = d->ht[0].size, s1 = d->ht[1].size;
        unsigned long small = s0 < s1 ? s0 : s1, large = s0 < s1 ? s1 : s0;
        if (large / small < dict_force_resize_ratio) return 0;
    }

    // Bounds the work on a sparse table; computed wide so that any n is safe.
    long empty_visits = (long)n * 10;
    while (n-- && d->ht[0].used != 0) {
        serverAssert(d->ht[0].size > (unsigned long)d->rehashidx);
        while (d->ht[0].table[d->rehashidx] == NULL) {
            d->rehashidx++;
            if (--empty_visits == 0) return 1;
        }
        dictEntry *de = d->ht[0].table[d->rehashidx];
        while (de) {
            dictEntry *nextde = dictEntryNext(de);
            uint64_t h = dictHashKey(d, dictGetKey(de)) & d->ht[1].sizemask;
            dictEntrySetNext(de, d->ht[1].table[h]);
            d->ht[1].table[h] = de;
            d->ht[0].used--;
            d->ht[1].used++;
            de = nextde;
        }
        d->ht[0].table[d->rehashidx] = NULL;
        d->rehashidx++;
    }

    if (d->ht[0].used == 0) {
        zfree(d->ht[0].table);
        d->ht[0] = d->ht[1];
        _dictReset(&d->ht[1]);
        d->rehashidx = -1;
        return 0;
    }
    return 1;
}

int dictRehashMilliseconds(dict *d, int ms) {
    if (d->pauserehash > 0) return 0;
    // Elapsed time on the monotonic clock: a wall-clock jump must neither cut
    // the slice short nor stretch it.
    monotonicInit();
    monotime start = getMonotonicUs();
    int rehashes = 0;
    while (dictRehash(d, 100)) {
        rehashes += 100;
        if ((getMonotonicUs() - start) / 1000 > (monotime)(ms < 0 ? 0 : ms)) break;
    }
    return rehashes;
}

/* ---------------------------- insertion ---------------------------- */

// The bucket index for a new entry with this key and hash (in ht[1] while
// rehashing), or -1 when the key exists (its entry in *existing) or a due
// growth was refused.
static long _dictKeyIndex(dict *d, const void *key, uint64_t hash, dictEntry **existing) {
    if (existing) *existing = NULL;
    if (_dictExpandIfNeeded(d) == DICT_ERR) return -1;
    unsigned long idx = 0;
    for (int table = 0; table <= 1; table++) {
        idx = hash & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = dictEntryNext(he)) {
            if (keysMatch(d, key, dictGetKey(he))) {
                if (existing) *existing = he;
                return -1;
            }
        }
        if (!dictIsRehashing(d)) break;
    }
    return (long)idx;
}

static_assert(sizeof(struct sdshdr8) == DICT_EMBEDDED_KEY_HDR, "the header of a key inside an entry");

// The table new entries go into (ht[1] only while rehashing), which a
// position points into.
static inline dictht *_dictInsertTable(dict *d) { return dictIsRehashing(d) ? &d->ht[1] : &d->ht[0]; }

void *dictFindPositionForInsert(dict *d, const void *key, dictEntry **existing) {
    if (dictIsRehashing(d)) _dictRehashStep(d);
    long index = _dictKeyIndex(d, key, dictHashKey(d, key), existing);
    if (index == -1) return NULL;
    return &_dictInsertTable(d)->table[index];
}

// A detached entry for key; copy_key: key is an sds and the entry gets its
// own copy. next is NULL with the entry's flags.
static dictEntry *_dictNewEntry(dict *d, void *key, bool copy_key) {
    dictEntry *entry;
    size_t keylen = copy_key ? sdslen((sds)key) : SIZE_MAX;
    if (keylen <= DICT_EMBEDDED_KEY_MAX) {
        // next and v, then the key as an sds with an 8-bit header.
        entry = (dictEntry *)zmalloc(offsetof(dictEntry, key) + sizeof(struct sdshdr8) + keylen + 1);
        sdsWriteInPlace8(&entry->key, (const char *)key, keylen);
        entry->next = (dictEntry *)(uintptr_t)DICT_ENTRY_EMBEDDED_KEY;
    } else {
        entry = (dictEntry *)zmalloc(sizeof(*entry));
        entry->next = NULL;
        if (copy_key)
            entry->key = sdsdup((sds)key);
        else
            dictSetKey(d, entry, key);
    }
    return entry;
}

// Links a detached entry at the head of the chain at position.
static inline void _dictLinkAtPosition(dict *d, dictEntry *entry, void *position) {
    dictEntry **bucket = (dictEntry **)position;
    dictEntrySetNext(entry, *bucket);
    *bucket = entry;
    _dictInsertTable(d)->used++;
}

// A new entry for key at the head of its chain (recently added keys are
// found first). copy_key: key is an sds and the entry gets its own copy.
static dictEntry *_dictAddRaw(dict *d, void *key, dictEntry **existing, bool copy_key) {
    void *position = dictFindPositionForInsert(d, key, existing);
    if (position == NULL) return NULL;
    dictEntry *entry = _dictNewEntry(d, key, copy_key);
    _dictLinkAtPosition(d, entry, position);
    return entry;
}

dictEntry *dictInsertAtPositionCopyKey(dict *d, void *key, void *position) {
    dictEntry *entry = _dictNewEntry(d, key, true);
    _dictLinkAtPosition(d, entry, position);
    return entry;
}

void dictInsertHostedAtPosition(dict *d, dictEntry *entry, void *position) {
    serverAssert(((uintptr_t)entry->next) == (DICT_ENTRY_EMBEDDED_KEY | DICT_ENTRY_HOSTED));
    _dictLinkAtPosition(d, entry, position);
}

dictEntry *dictCreateEntryCopyKey(dict *d, void *key) { return _dictNewEntry(d, key, true); }

int dictReplaceEntry(dict *d, dictEntry *olde, dictEntry *newde) {
    if (dictSize(d) == 0) return DICT_ERR;
    uint64_t h = dictHashKey(d, dictGetKey(olde));
    for (int table = 0; table <= 1; table++) {
        if (d->ht[table].size == 0) continue;
        dictEntry **ref = &d->ht[table].table[h & d->ht[table].sizemask];
        dictEntry *he = *ref;
        while (he && he != olde) {
            ref = &he->next;
            he = dictEntryNext(he);
        }
        if (he == NULL) continue;
        // *ref is a bucket, or the next field of the entry before (with
        // that entry's flags).
        newde->next =
            (dictEntry *)(((uintptr_t)newde->next & DICT_ENTRY_FLAGS) | (uintptr_t)dictEntryNext(olde));
        *ref = (dictEntry *)(((uintptr_t)*ref & DICT_ENTRY_FLAGS) | (uintptr_t)newde);
        return DICT_OK;
    }
    return DICT_ERR;
}

dictEntry *dictAddRaw(dict *d, void *key, dictEntry **existing) {
    return _dictAddRaw(d, key, existing, false);
}

dictEntry *dictAddRawCopyKey(dict *d, void *key, dictEntry **existing) {
    return _dictAddRaw(d, key, existing, true);
}

int dictAdd(dict *d, void *key, void *val) {
    dictEntry *entry = dictAddRaw(d, key, NULL);
    if (!entry) return DICT_ERR;
    dictSetVal(d, entry, val);
    return DICT_OK;
}

dictEntry *dictAddOrFind(dict *d, void *key) {
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    return entry ? entry : existing;
}

int dictReplace(dict *d, void *key, void *val) {
    dictEntry *existing;
    dictEntry *entry = dictAddRaw(d, key, &existing);
    if (entry) {
        dictSetVal(d, entry, val);
        return 1;
    }
    if (existing == NULL) return 0; // a due growth was refused: nothing stored
    // Set the new value first, then release the old one: val may be the very
    // object being replaced.
    dictEntry auxentry = {}; // not a copy: an entry holding its key may be shorter
    auxentry.v = existing->v;
    dictSetVal(d, existing, val);
    dictFreeVal(d, &auxentry);
    return 0;
}

/* ------------------------- lookup / deletion ------------------------- */

dictEntry *dictFind(dict *d, const void *key) {
    if (dictSize(d) == 0) return NULL;
    if (dictIsRehashing(d)) _dictRehashStep(d);
    uint64_t h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        unsigned long idx = h & d->ht[table].sizemask;
        for (dictEntry *he = d->ht[table].table[idx]; he; he = dictEntryNext(he))
            if (keysMatch(d, key, dictGetKey(he))) return he;
        if (!dictIsRehashing(d)) return NULL;
    }
    return NULL;
}

// Chain entries dictPrefetch follows per key: a successful find looks at
// 1 + load/2 entries on average, and the load stays at most 1 while the
// table may grow, so longer chains are rare.
#define DICT_PREFETCH_DEPTH 3

void dictPrefetch(dict *d, const uint64_t *hashes, int n, void (*prefetchVal)(const void *val)) {
    if (dictSize(d) == 0 || n <= 0) return;
    if (n > DICT_PREFETCH_MAX) n = DICT_PREFETCH_MAX;
    int tables = dictIsRehashing(d) ? 2 : 1;
    dictEntry **slots[2 * DICT_PREFETCH_MAX];
    int nslots = 0;
    // Each round starts the loads of every key before the next round reads
    // what the previous one brought in.
    for (int j = 0; j < n; j++) {
        for (int table = 0; table < tables; table++) {
            if (d->ht[table].size == 0) continue;
            dictEntry **slot = &d->ht[table].table[hashes[j] & d->ht[table].sizemask];
            __builtin_prefetch(slot);
            slots[nslots++] = slot;
        }
    }
    const dictEntry *cur[2 * DICT_PREFETCH_MAX], *heads[2 * DICT_PREFETCH_MAX];
    for (int j = 0; j < nslots; j++) {
        heads[j] = cur[j] = *slots[j];
        if (cur[j]) __builtin_prefetch(cur[j]);
    }
    for (int depth = 0; depth < DICT_PREFETCH_DEPTH; depth++) {
        int live = 0;
        for (int j = 0; j < nslots; j++) {
            if (!cur[j]) continue;
            // The entry's own line is in (or on its way): from it come the
            // key with what follows it (a hosted entry's value) and the
            // value, and the next entry of the chain starts. (Written out
            // here: g++ drops a call to a helper doing only prefetches.)
            const char *key = (const char *)dictGetKey(cur[j]);
            __builtin_prefetch(key);
            __builtin_prefetch(key + 32);
            __builtin_prefetch(dictEntryVal(cur[j]));
            cur[j] = dictEntryNext(cur[j]);
            if (cur[j]) {
                __builtin_prefetch(cur[j]);
                live++;
            }
        }
        if (!live) break;
    }
    // The value stage, for the first entry of each chain (the one found
    // most often).
    if (prefetchVal == NULL) return;
    for (int j = 0; j < nslots; j++)
        if (heads[j]) prefetchVal(dictEntryVal(heads[j]));
}

void *dictFetchValue(dict *d, const void *key) {
    dictEntry *he = dictFind(d, key);
    return he ? dictGetVal(he) : NULL;
}

// Destroys key and value through the type and frees the entry; a hosted
// entry goes with its value.
static inline void _dictFreeEntry(dict *d, dictEntry *he) {
    if (dictEntryIsHosted(he)) {
        dictFreeVal(d, he);
        return;
    }
    dictFreeKey(d, he);
    dictFreeVal(d, he);
    zfree(he);
}

static dictEntry *dictGenericDelete(dict *d, const void *key, int nofree) {
    if (dictSize(d) == 0) return NULL;
    if (dictIsRehashing(d)) _dictRehashStep(d);
    uint64_t h = dictHashKey(d, key);
    for (int table = 0; table <= 1; table++) {
        unsigned long idx = h & d->ht[table].sizemask;
        dictEntry *prev = NULL;
        for (dictEntry *he = d->ht[table].table[idx]; he; prev = he, he = dictEntryNext(he)) {
            if (!keysMatch(d, key, dictGetKey(he))) continue;
            if (prev)
                dictEntrySetNext(prev, dictEntryNext(he));
            else
                d->ht[table].table[idx] = dictEntryNext(he);
            d->ht[table].used--;
            if (!nofree) _dictFreeEntry(d, he);
            return he;
        }
        if (!dictIsRehashing(d)) break;
    }
    return NULL;
}

int dictDelete(dict *d, const void *key) { return dictGenericDelete(d, key, 0) ? DICT_OK : DICT_ERR; }

dictEntry *dictUnlink(dict *d, const void *key) { return dictGenericDelete(d, key, 1); }

void dictFreeUnlinkedEntry(dict *d, dictEntry *he) {
    if (he == NULL) return;
    _dictFreeEntry(d, he);
}

uint64_t dictGetHash(dict *d, const void *key) { return dictHashKey(d, key); }

dictEntry **dictFindEntryRefByPtrAndHash(dict *d, const void *oldptr, uint64_t hash) {
    if (dictSize(d) == 0) return NULL;
    for (int table = 0; table <= 1; table++) {
        unsigned long idx = hash & d->ht[table].sizemask;
        dictEntry **ref = &d->ht[table].table[idx];
        for (dictEntry *he = *ref; he; ref = &he->next, he = dictEntryNext(he))
            if (!dictEntryHasEmbeddedKey(he) && oldptr == he->key) return ref;
        if (!dictIsRehashing(d)) return NULL;
    }
    return NULL;
}

/* ----------------------------- clearing ----------------------------- */

static void _dictClear(dict *d, dictht *ht, void(callback)(void *)) {
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        if (callback && (i & 65535) == 0) callback(d->privdata);
        dictEntry *he = ht->table[i];
        while (he) {
            dictEntry *next = dictEntryNext(he);
            _dictFreeEntry(d, he);
            ht->used--;
            he = next;
        }
    }
    zfree(ht->table);
    _dictReset(ht);
}

void dictRelease(dict *d) {
    _dictClear(d, &d->ht[0], NULL);
    _dictClear(d, &d->ht[1], NULL);
    zfree(d);
}

void dictEmpty(dict *d, void(callback)(void *)) {
    _dictClear(d, &d->ht[0], callback);
    _dictClear(d, &d->ht[1], callback);
    d->rehashidx = -1;
    d->pauserehash = 0;
}

void dictSetResizeEnabled(int enable) { dict_can_resize = (dictResizeEnable)enable; }

/* ---------------------------- iterators ---------------------------- */

long long dictFingerprint(dict *d) {
    uint64_t integers[6];
    integers[0] = (uint64_t)(uintptr_t)d->ht[0].table;
    integers[1] = d->ht[0].size;
    integers[2] = d->ht[0].used;
    integers[3] = (uint64_t)(uintptr_t)d->ht[1].table;
    integers[4] = d->ht[1].size;
    integers[5] = d->ht[1].used;

    // Thomas Wang's 64-bit integer mix after adding each value, so that the
    // same values in another order give another digest.
    uint64_t hash = 0;
    for (uint64_t v : integers) {
        hash += v;
        hash = (~hash) + (hash << 21);
        hash = hash ^ (hash >> 24);
        hash = (hash + (hash << 3)) + (hash << 8);
        hash = hash ^ (hash >> 14);
        hash = (hash + (hash << 2)) + (hash << 4);
        hash = hash ^ (hash >> 28);
        hash = hash + (hash << 31);
    }
    return (long long)hash;
}

dictIterator *dictGetIterator(dict *d) {
    dictIterator *iter = (dictIterator *)zmalloc(sizeof(*iter));
    iter->d = d;
    iter->table = 0;
    iter->index = -1;
    iter->safe = 0;
    iter->entry = NULL;
    iter->nextEntry = NULL;
    iter->fingerprint = 0;
    return iter;
}

dictIterator *dictGetSafeIterator(dict *d) {
    dictIterator *i = dictGetIterator(d);
    i->safe = 1;
    return i;
}

dictEntry *dictNext(dictIterator *iter) {
    while (1) {
        if (iter->entry == NULL) {
            if (iter->index == -1 && iter->table == 0) {
                if (iter->safe)
                    dictPauseRehashing(iter->d);
                else
                    iter->fingerprint = dictFingerprint(iter->d);
            }
            iter->index++;
            dictht *ht = &iter->d->ht[iter->table];
            if (iter->index >= (long)ht->size) {
                if (dictIsRehashing(iter->d) && iter->table == 0) {
                    iter->table++;
                    iter->index = 0;
                    ht = &iter->d->ht[1];
                    if (ht->size == 0) break;
                } else {
                    break;
                }
            }
            iter->entry = ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            // Saved now: the caller may delete the entry it gets.
            iter->nextEntry = dictEntryNext(iter->entry);
            return iter->entry;
        }
    }
    return NULL;
}

void dictReleaseIterator(dictIterator *iter) {
    if (!(iter->index == -1 && iter->table == 0)) {
        if (iter->safe)
            dictResumeRehashing(iter->d);
        else
            serverAssert(iter->fingerprint == dictFingerprint(iter->d));
    }
    zfree(iter);
}

/* ------------------------------ sampling ------------------------------ */

dictEntry *dictGetRandomKey(dict *d) {
    if (dictSize(d) == 0) return NULL;
    if (dictIsRehashing(d)) _dictRehashStep(d);

    dictEntry *he;
    if (dictIsRehashing(d)) {
        // Buckets of ht[0] below rehashidx are empty: never draw them.
        do {
            unsigned long h = d->rehashidx + (genrand64_int64() %
                                              (d->ht[0].size + d->ht[1].size - (unsigned long)d->rehashidx));
            he = (h >= d->ht[0].size) ? d->ht[1].table[h - d->ht[0].size] : d->ht[0].table[h];
        } while (he == NULL);
    } else {
        do {
            unsigned long h = genrand64_int64() & d->ht[0].sizemask;
            he = d->ht[0].table[h];
        } while (he == NULL);
    }

    // A random element of the chain.
    unsigned long listlen = 0;
    for (dictEntry *e = he; e; e = dictEntryNext(e)) listlen++;
    long listele = random() % (long)listlen;
    while (listele--) he = dictEntryNext(he);
    return he;
}

unsigned int dictGetSomeKeys(dict *d, dictEntry **des, unsigned int count) {
    if (dictSize(d) < count) count = (unsigned int)dictSize(d);
    unsigned long maxsteps = (unsigned long)count * 10;

    for (unsigned long j = 0; j < count; j++) {
        if (dictIsRehashing(d))
            _dictRehashStep(d);
        else
            break;
    }
    if (count == 0) return 0;

    unsigned long tables = dictIsRehashing(d) ? 2 : 1;
    unsigned long maxsizemask = d->ht[0].sizemask;
    if (tables > 1 && maxsizemask < d->ht[1].sizemask) maxsizemask = d->ht[1].sizemask;

    unsigned long i = genrand64_int64() & maxsizemask;
    unsigned long emptylen = 0;
    unsigned int stored = 0;
    while (stored < count && maxsteps--) {
        for (unsigned long j = 0; j < tables; j++) {
            // While rehashing, buckets of ht[0] below rehashidx are empty.
            if (tables == 2 && j == 0 && i < (unsigned long)d->rehashidx) {
                if (i >= d->ht[1].size)
                    i = d->rehashidx;
                else
                    continue;
            }
            if (i >= d->ht[j].size) continue;
            dictEntry *he = d->ht[j].table[i];
            if (he == NULL) {
                emptylen++;
                if (emptylen >= 5 && emptylen > count) {
                    i = genrand64_int64() & maxsizemask;
                    emptylen = 0;
                }
            } else {
                emptylen = 0;
                while (he) {
                    *des++ = he;
                    he = dictEntryNext(he);
                    if (++stored == count) return stored;
                }
            }
        }
        i = (i + 1) & maxsizemask;
    }
    return stored;
}

#define GETFAIR_NUM_ENTRIES 15
dictEntry *dictGetFairRandomKey(dict *d) {
    dictEntry *entries[GETFAIR_NUM_ENTRIES];
    unsigned int count = dictGetSomeKeys(d, entries, GETFAIR_NUM_ENTRIES);
    if (count == 0) return dictGetRandomKey(d);
    return entries[rand() % count];
}

/* -------------------------------- scan -------------------------------- */

static unsigned long rev(unsigned long v) {
    static_assert(sizeof(unsigned long) == 8);
    v = ((v >> 1) & 0x5555555555555555UL) | ((v & 0x5555555555555555UL) << 1);
    v = ((v >> 2) & 0x3333333333333333UL) | ((v & 0x3333333333333333UL) << 2);
    v = ((v >> 4) & 0x0f0f0f0f0f0f0f0fUL) | ((v & 0x0f0f0f0f0f0f0f0fUL) << 4);
    return __builtin_bswap64(v);
}

static inline void scanBucket(dict *d, dictEntry **bucket, dictScanFunction *fn,
                              dictScanBucketFunction *bucketfn, void *privdata) {
    if (bucketfn) bucketfn(privdata, bucket);
    dictEntry *de = *bucket;
    while (de) {
        dictEntry *next = dictEntryNext(de); // fn may delete de
        fn(privdata, de);
        de = next;
    }
}

// The cursor counts with its bits reversed: incrementing the high bits
// first means that a cursor of a small table covers exactly the buckets
// that its bucket expands to in a larger one, and vice versa, so no bucket
// is missed when the table is resized between calls.
unsigned long dictScan(dict *d, unsigned long v, dictScanFunction *fn, dictScanBucketFunction *bucketfn,
                       void *privdata) {
    if (dictSize(d) == 0) return 0;

    // Entries must not move while the callbacks run (they may look keys up).
    dictPauseRehashing(d);

    if (!dictIsRehashing(d)) {
        dictht *t0 = &d->ht[0];
        unsigned long m0 = t0->sizemask;
        scanBucket(d, &t0->table[v & m0], fn, bucketfn, privdata);
        v |= ~m0;
        v = rev(v);
        v++;
        v = rev(v);
    } else {
        dictht *t0 = &d->ht[0], *t1 = &d->ht[1];
        if (t0->size > t1->size) {
            t0 = &d->ht[1];
            t1 = &d->ht[0];
        }
        unsigned long m0 = t0->sizemask, m1 = t1->sizemask;
        scanBucket(d, &t0->table[v & m0], fn, bucketfn, privdata);
        // Every bucket of the larger table that expands the smaller one's.
        do {
            scanBucket(d, &t1->table[v & m1], fn, bucketfn, privdata);
            v |= ~m1;
            v = rev(v);
            v++;
            v = rev(v);
        } while (v & (m0 ^ m1));
    }

    dictResumeRehashing(d);
    return v;
}

/* ------------------------------- stats ------------------------------- */

#define DICT_STATS_VECTLEN 49 // chain lengths 0..48 get their own line

// Appends formatted text at buf[*l], never past bufsize; *l stays the
// length actually stored.
static void statsAppend(char *buf, size_t bufsize, size_t *l, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static void statsAppend(char *buf, size_t bufsize, size_t *l, const char *fmt, ...) {
    if (*l + 1 >= bufsize) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *l, bufsize - *l, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t room = bufsize - *l - 1;
    *l += (size_t)n < room ? (size_t)n : room;
}

static size_t _dictGetStatsHt(char *buf, size_t bufsize, dictht *ht, int tableid) {
    size_t l = 0;
    if (bufsize == 0) return 0;
    buf[0] = '\0';
    const char *label = tableid == 0 ? "main hash table" : "rehashing target";
    if (ht->used == 0) {
        statsAppend(buf, bufsize, &l,
                    "Hash table %d stats (%s):\nNo stats available for empty dictionaries\n", tableid, label);
        return l;
    }

    unsigned long clvector[DICT_STATS_VECTLEN] = {0};
    unsigned long slots = 0, maxchainlen = 0, totchainlen = 0;
    for (unsigned long i = 0; i < ht->size; i++) {
        if (ht->table[i] == NULL) {
            clvector[0]++;
            continue;
        }
        slots++;
        unsigned long chainlen = 0;
        for (dictEntry *he = ht->table[i]; he; he = dictEntryNext(he)) chainlen++;
        if (chainlen < DICT_STATS_VECTLEN) clvector[chainlen]++;
        if (chainlen > maxchainlen) maxchainlen = chainlen;
        totchainlen += chainlen;
    }

    statsAppend(buf, bufsize, &l,
                "Hash table %d stats (%s):\n"
                " table size: %lu\n"
                " number of elements: %lu\n"
                " different slots: %lu\n"
                " max chain length: %lu\n"
                " avg chain length (counted): %.02f\n"
                " avg chain length (computed): %.02f\n"
                " Chain length distribution:\n",
                tableid, label, ht->size, ht->used, slots, maxchainlen, (double)((float)totchainlen / slots),
                (double)((float)ht->used / slots));
    for (unsigned long i = 0; i < DICT_STATS_VECTLEN && l + 1 < bufsize; i++) {
        if (clvector[i] == 0) continue;
        statsAppend(buf, bufsize, &l, "   %s%ld: %ld (%.02f%%)\n", "", (long)i, (long)clvector[i],
                    (double)(((float)clvector[i] / ht->size) * 100));
    }
    return l;
}

void dictGetStats(char *buf, size_t bufsize, dict *d) {
    if (bufsize == 0) return;
    char *orig_buf = buf;
    size_t orig_bufsize = bufsize;

    size_t l = _dictGetStatsHt(buf, bufsize, &d->ht[0], 0);
    buf += l;
    bufsize -= l;
    if (dictIsRehashing(d) && bufsize > 1) _dictGetStatsHt(buf, bufsize, &d->ht[1], 1);
    orig_buf[orig_bufsize - 1] = '\0';
}
