#pragma once
// The client library's small chained hash table, used for the callbacks of
// subscribed channels and patterns.
//
// Everything here has internal linkage: include this header only where the
// table is used (and in its tests). No incremental rehashing, no safe
// iterators; the table grows (never shrinks) to a power-of-two size of at
// least 4 buckets when it is full. All memory comes from the library's
// allocator table; allocation failures leave the table unchanged.

#include <cstdint>

#include "tarlink/alloc.h"

#define TL_DICT_OK 0
#define TL_DICT_ERR 1
#define TL_DICT_INITIAL_SIZE 4

struct tlDictEntry {
    void *key;
    void *val;
    tlDictEntry *next;
};

struct tlDictType {
    unsigned int (*hashFunction)(const void *key);
    void *(*keyDup)(void *privdata, const void *key);
    void *(*valDup)(void *privdata, const void *obj);
    int (*keyCompare)(void *privdata, const void *key1, const void *key2);
    void (*keyDestructor)(void *privdata, void *key);
    void (*valDestructor)(void *privdata, void *obj);
};

struct tlDict {
    tlDictEntry **table;
    tlDictType *type;
    unsigned long size;
    unsigned long sizemask;
    unsigned long used;
    void *privdata;
};

struct tlDictIterator {
    tlDict *ht;
    int index;
    tlDictEntry *entry, *nextEntry;
};

namespace {

// Hash of a byte string: h = h * 33 + byte from 5381 (32-bit).
[[maybe_unused]] unsigned int tlDictGenHashFunction(const unsigned char *buf, int len) {
    unsigned int hash = 5381;
    while (len--) hash = ((hash << 5) + hash) + (*buf++);
    return hash;
}

inline void tlDictSetKey(tlDict *d, tlDictEntry *entry, void *key) {
    entry->key = d->type->keyDup ? d->type->keyDup(d->privdata, key) : key;
}

inline void tlDictFreeKey(tlDict *d, tlDictEntry *entry) {
    if (d->type->keyDestructor) d->type->keyDestructor(d->privdata, entry->key);
}

inline void tlDictFreeVal(tlDict *d, tlDictEntry *entry) {
    if (d->type->valDestructor) d->type->valDestructor(d->privdata, entry->val);
}

inline bool tlDictCompareKeys(tlDict *d, const void *key1, const void *key2) {
    return d->type->keyCompare ? d->type->keyCompare(d->privdata, key1, key2) : key1 == key2;
}

inline unsigned int tlDictHashKey(tlDict *d, const void *key) { return d->type->hashFunction(key); }

// New empty table (no buckets yet); NULL when memory runs out.
[[maybe_unused]] tlDict *tlDictCreate(tlDictType *type, void *privdata) {
    auto *d = (tlDict *)tl_malloc(sizeof(tlDict));
    if (d == nullptr) return nullptr;
    d->table = nullptr;
    d->type = type;
    d->size = 0;
    d->sizemask = 0;
    d->used = 0;
    d->privdata = privdata;
    return d;
}

// Grows to the smallest power of two >= size (at least 4), moving every
// entry to the head of its new bucket.
inline int tlDictExpand(tlDict *ht, unsigned long size) {
    unsigned long realsize = TL_DICT_INITIAL_SIZE;
    while (realsize < size) {
        if (realsize > (~0UL >> 1)) return TL_DICT_ERR;
        realsize *= 2;
    }
    if (ht->used > size) return TL_DICT_ERR;
    auto **table = (tlDictEntry **)tl_calloc(realsize, sizeof(tlDictEntry *));
    if (table == nullptr) return TL_DICT_ERR;
    for (unsigned long i = 0; i < ht->size; i++) {
        tlDictEntry *he = ht->table[i];
        while (he) {
            tlDictEntry *nextHe = he->next;
            unsigned int h = tlDictHashKey(ht, he->key) & (realsize - 1);
            he->next = table[h];
            table[h] = he;
            he = nextHe;
        }
    }
    tl_free(ht->table);
    ht->table = table;
    ht->size = realsize;
    ht->sizemask = realsize - 1;
    return TL_DICT_OK;
}

inline int tlDictExpandIfNeeded(tlDict *ht) {
    if (ht->size == 0) return tlDictExpand(ht, TL_DICT_INITIAL_SIZE);
    if (ht->used == ht->size) return tlDictExpand(ht, ht->size * 2);
    return TL_DICT_OK;
}

// Bucket index for a new key, or -1 when the key exists or the table can't
// grow.
inline long tlDictKeyIndex(tlDict *ht, const void *key) {
    if (tlDictExpandIfNeeded(ht) == TL_DICT_ERR) return -1;
    unsigned int h = tlDictHashKey(ht, key) & ht->sizemask;
    for (tlDictEntry *he = ht->table[h]; he; he = he->next) {
        if (tlDictCompareKeys(ht, key, he->key)) return -1;
    }
    return h;
}

// Adds key -> val; TL_DICT_ERR when the key exists or memory runs out.
[[maybe_unused]] int tlDictAdd(tlDict *ht, void *key, void *val) {
    long index = tlDictKeyIndex(ht, key);
    if (index == -1) return TL_DICT_ERR;
    auto *entry = (tlDictEntry *)tl_malloc(sizeof(tlDictEntry));
    if (entry == nullptr) return TL_DICT_ERR;
    void *v = val;
    if (ht->type->valDup) {
        v = ht->type->valDup(ht->privdata, val);
        if (v == nullptr) {
            tl_free(entry);
            return TL_DICT_ERR;
        }
    }
    tlDictSetKey(ht, entry, key);
    entry->val = v;
    entry->next = ht->table[index];
    ht->table[index] = entry;
    ht->used++;
    return TL_DICT_OK;
}

[[maybe_unused]] tlDictEntry *tlDictFind(tlDict *ht, const void *key) {
    if (ht->size == 0) return nullptr;
    unsigned int h = tlDictHashKey(ht, key) & ht->sizemask;
    for (tlDictEntry *he = ht->table[h]; he; he = he->next) {
        if (tlDictCompareKeys(ht, key, he->key)) return he;
    }
    return nullptr;
}

// Adds (1) or replaces the value of an existing key (0; the given key is
// not taken and stays the caller's). -1 when memory runs out.
[[maybe_unused]] int tlDictReplace(tlDict *ht, void *key, void *val) {
    tlDictEntry *entry = tlDictFind(ht, key);
    if (entry == nullptr) return tlDictAdd(ht, key, val) == TL_DICT_OK ? 1 : -1;
    void *v = val;
    if (ht->type->valDup) {
        v = ht->type->valDup(ht->privdata, val);
        if (v == nullptr) return -1;
    }
    // The new value is stored before the old one is released, in case they
    // are the same object.
    tlDictEntry auxentry = *entry;
    entry->val = v;
    tlDictFreeVal(ht, &auxentry);
    return 0;
}

[[maybe_unused]] int tlDictDelete(tlDict *ht, const void *key) {
    if (ht->size == 0) return TL_DICT_ERR;
    unsigned int h = tlDictHashKey(ht, key) & ht->sizemask;
    tlDictEntry *prevHe = nullptr;
    for (tlDictEntry *de = ht->table[h]; de; prevHe = de, de = de->next) {
        if (tlDictCompareKeys(ht, key, de->key)) {
            if (prevHe)
                prevHe->next = de->next;
            else
                ht->table[h] = de->next;
            tlDictFreeKey(ht, de);
            tlDictFreeVal(ht, de);
            tl_free(de);
            ht->used--;
            return TL_DICT_OK;
        }
    }
    return TL_DICT_ERR;
}

// Releases every entry, the buckets and the table; NULL is allowed.
[[maybe_unused]] void tlDictRelease(tlDict *ht) {
    if (ht == nullptr) return;
    for (unsigned long i = 0; i < ht->size && ht->used > 0; i++) {
        tlDictEntry *he = ht->table[i];
        while (he) {
            tlDictEntry *nextHe = he->next;
            tlDictFreeKey(ht, he);
            tlDictFreeVal(ht, he);
            tl_free(he);
            ht->used--;
            he = nextHe;
        }
    }
    tl_free(ht->table);
    tl_free(ht);
}

// Iterator over the entries, bucket 0 upward and along each chain. The table
// must not change while it is used.
[[maybe_unused]] tlDictIterator *tlDictGetIterator(tlDict *ht) {
    auto *iter = (tlDictIterator *)tl_malloc(sizeof(tlDictIterator));
    if (iter == nullptr) return nullptr;
    iter->ht = ht;
    iter->index = -1;
    iter->entry = nullptr;
    iter->nextEntry = nullptr;
    return iter;
}

[[maybe_unused]] tlDictEntry *tlDictNext(tlDictIterator *iter) {
    for (;;) {
        if (iter->entry == nullptr) {
            iter->index++;
            if (iter->index >= (long)iter->ht->size) break;
            iter->entry = iter->ht->table[iter->index];
        } else {
            iter->entry = iter->nextEntry;
        }
        if (iter->entry) {
            iter->nextEntry = iter->entry->next;
            return iter->entry;
        }
    }
    return nullptr;
}

[[maybe_unused]] void tlDictReleaseIterator(tlDictIterator *iter) { tl_free(iter); }

} // namespace
