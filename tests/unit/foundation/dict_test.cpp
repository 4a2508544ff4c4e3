// Hash table: growth and rehash policy, lookups during rehashing, iterators
// and their fingerprint check, scanning across resizes, sampling, stats.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"

// A failed huge allocation must come back as NULL under the address
// sanitizer too (dictTryExpand reports it instead of aborting).
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

/* Integer keys stored in the key pointer itself; compared by pointer. */
uint64_t intHash(const void *key) {
    uintptr_t v = (uintptr_t)key;
    return dictGenHashFunction(&v, sizeof(v));
}
dictType intType = {intHash, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
void *K(uintptr_t i) { return (void *)(i + 1); } // never the NULL pointer

/* Owned string keys (copied on insert) and reference-counted values. */
struct RefObj {
    int refs;
};
uint64_t strHash(const void *key) { return dictGenHashFunction(key, (int)strlen((const char *)key)); }
void *strDup(void *, const void *key) { return zstrdup((const char *)key); }
int strCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }
void strFree(void *, void *key) { zfree(key); }
void objRelease(void *, void *val) {
    RefObj *o = (RefObj *)val;
    if (--o->refs == 0) delete o;
}
dictType strType = {strHash, strDup, nullptr, strCompare, strFree, objRelease, nullptr};

class Dict : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's seed and death-test style come back at tear-down.
        memcpy(saved_seed_, dictGetHashFunctionSeed(), sizeof(saved_seed_));
        saved_style_ = GTEST_FLAG_GET(death_test_style);
        uint8_t seed[16];
        for (int i = 0; i < 16; i++) seed[i] = (uint8_t)(i * 17 + 3);
        dictSetHashFunctionSeed(seed);
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
        d = dictCreate(&intType, nullptr);
    }
    void TearDown() override {
        dictSetResizeEnabled(DICT_RESIZE_ENABLE);
        if (d) dictRelease(d);
        dictSetHashFunctionSeed(saved_seed_);
        GTEST_FLAG_SET(death_test_style, saved_style_);
    }
    void addRange(uintptr_t from, uintptr_t to) {
        for (uintptr_t i = from; i < to; i++) ASSERT_EQ(dictAdd(d, K(i), nullptr), DICT_OK);
    }
    void finishRehash() {
        while (dictRehash(d, 100)) {}
    }
    dict *d = nullptr;
    uint8_t saved_seed_[16];
    std::string saved_style_;
};

TEST_F(Dict, FirstInsertAllocatesFourBucketsFifthStartsRehashToEight) {
    EXPECT_EQ(d->ht[0].size, 0u);
    EXPECT_EQ(dictFind(d, K(0)), nullptr); // empty table: no array needed
    addRange(0, 1);
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    addRange(1, 4);
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    addRange(4, 5);
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 8u);
    EXPECT_EQ(d->ht[1].sizemask, 7u);
    EXPECT_EQ(d->ht[1].used, 1u); // new entries go into the target table
    EXPECT_EQ(dictSize(d), 5u);
    EXPECT_EQ(dictSlots(d), 12u);

    // Each lookup moves one bucket; every key stays findable meanwhile.
    for (int n = 0; n < 8 && dictIsRehashing(d); n++) {
        for (uintptr_t i = 0; i < 5; i++) ASSERT_NE(dictFind(d, K(i)), nullptr) << i;
    }
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(d->rehashidx, -1);
    EXPECT_EQ(d->ht[0].size, 8u);
    EXPECT_EQ(d->ht[0].used, 5u);
    EXPECT_EQ(d->ht[1].table, nullptr);
}

TEST_F(Dict, RehashStepMovesOneBucketAndBoundsEmptyVisits) {
    addRange(0, 5); // rehash 4 -> 8 running, nothing moved yet
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->rehashidx, 0);
    EXPECT_EQ(d->ht[0].used + d->ht[1].used, 5u);
    // dictRehash(d, 1) moves exactly one non-empty bucket (or gives up after
    // 10 empty ones) per call.
    unsigned long used0 = d->ht[0].used;
    int more = dictRehash(d, 1);
    EXPECT_LT(d->ht[0].used, used0);
    EXPECT_EQ(dictSize(d), 5u);
    while (more) more = dictRehash(d, 1);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictRehash(d, 1), 0); // nothing to do
    addRange(5, 9);                 // 8 -> 16; any step count is safe, however large
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(dictRehash(d, INT_MAX), 0);
    EXPECT_FALSE(dictIsRehashing(d));

    // A large table emptied but for its last bucket: one step visits at most
    // 10 empty buckets.
    dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    dict *big = dictCreate(&intType, nullptr);
    ASSERT_EQ(dictExpand(big, 1024), DICT_OK);
    uintptr_t k = 0;
    while ((intHash(K(k)) & 1023) != 1023) k++;
    ASSERT_EQ(dictAdd(big, K(k), nullptr), DICT_OK);
    ASSERT_EQ(dictExpand(big, 8), DICT_OK); // shrink: rehash 1024 -> 8
    ASSERT_TRUE(dictIsRehashing(big));
    EXPECT_EQ(dictRehash(big, 1), 1);
    EXPECT_EQ(big->rehashidx, 10);
    dictRelease(big);
}

TEST_F(Dict, AvoidPolicyGrowsOnlyWhenOverloadedAndRehashesOnlyFactorFive) {
    dictSetResizeEnabled(DICT_RESIZE_AVOID);
    addRange(0, 24); // 24 / 4 buckets = 6 entries per bucket
    EXPECT_EQ(d->ht[0].size, 4u);
    EXPECT_FALSE(dictIsRehashing(d));
    addRange(24, 25); // used / size is 6 (> 5): grows to fit 25
    ASSERT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(d->ht[1].size, 32u);
    // 32 is at least 5 x 4: the rehash proceeds under this policy.
    finishRehash();
    EXPECT_FALSE(dictIsRehashing(d));
    for (uintptr_t i = 0; i < 25; i++) EXPECT_NE(dictFind(d, K(i)), nullptr);

    // A 4 -> 8 rehash started under the enable policy stalls under avoid.
    dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    dict *e = dictCreate(&intType, nullptr);
    for (uintptr_t i = 0; i < 5; i++) ASSERT_EQ(dictAdd(e, K(i), nullptr), DICT_OK);
    ASSERT_TRUE(dictIsRehashing(e));
    dictSetResizeEnabled(DICT_RESIZE_AVOID);
    long idx = e->rehashidx;
    EXPECT_EQ(dictRehash(e, 100), 0);
    for (uintptr_t i = 0; i < 5; i++) EXPECT_NE(dictFind(e, K(i)), nullptr);
    EXPECT_EQ(e->rehashidx, idx);
    EXPECT_EQ(dictResize(e), DICT_ERR);
    dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    while (dictRehash(e, 100)) {}
    EXPECT_FALSE(dictIsRehashing(e));
    dictRelease(e);
}

TEST_F(Dict, ForbidPolicyNeverGrowsNorRehashes) {
    addRange(0, 5); // rehash running
    ASSERT_TRUE(dictIsRehashing(d));
    dictSetResizeEnabled(DICT_RESIZE_FORBID);
    long idx = d->rehashidx;
    EXPECT_EQ(dictRehash(d, 1000), 0);
    EXPECT_EQ(d->rehashidx, idx);
    finishRehash(); // still nothing
    EXPECT_TRUE(dictIsRehashing(d));
    dictSetResizeEnabled(DICT_RESIZE_ENABLE);
    finishRehash();

    dictSetResizeEnabled(DICT_RESIZE_FORBID);
    dict *f = dictCreate(&intType, nullptr);
    for (uintptr_t i = 0; i < 100; i++) ASSERT_EQ(dictAdd(f, K(i), nullptr), DICT_OK);
    EXPECT_EQ(f->ht[0].size, 4u); // the first array is still allocated
    EXPECT_FALSE(dictIsRehashing(f));
    EXPECT_EQ(dictResize(f), DICT_ERR);
    for (uintptr_t i = 0; i < 100; i++) EXPECT_NE(dictFind(f, K(i)), nullptr);
    dictRelease(f);
}

struct VetoLog {
    static inline int calls = 0;
    static inline size_t lastMem = 0;
    static inline double lastRatio = 0;
    static int veto(size_t moreMem, double ratio) {
        calls++;
        lastMem = moreMem;
        lastRatio = ratio;
        return 0;
    }
};

TEST_F(Dict, ExpandAllowedVetoKeepsTableSmall) {
    dictType vetoType = intType;
    vetoType.expandAllowed = VetoLog::veto;
    dict *v = dictCreate(&vetoType, nullptr);
    for (uintptr_t i = 0; i < 400; i++) ASSERT_EQ(dictAdd(v, K(i), nullptr), DICT_OK);
    EXPECT_EQ(v->ht[0].size, 4u); // 100 entries per bucket
    EXPECT_FALSE(dictIsRehashing(v));
    EXPECT_GT(VetoLog::calls, 0);
    // Last question: growth for 400 entries (512 buckets of 8 bytes), 399/4.
    EXPECT_EQ(VetoLog::lastMem, 512u * 8);
    EXPECT_DOUBLE_EQ(VetoLog::lastRatio, 399.0 / 4);
    for (uintptr_t i = 0; i < 400; i++) EXPECT_NE(dictFind(v, K(i)), nullptr);
    dictRelease(v);
}

TEST_F(Dict, ExpandRefusalsAndTryExpand) {
    EXPECT_EQ(dictExpand(d, 100), DICT_OK);
    EXPECT_EQ(d->ht[0].size, 128u);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictExpand(d, 100), DICT_ERR); // same size
    addRange(0, 50);
    EXPECT_EQ(dictExpand(d, 10), DICT_ERR);        // below used
    EXPECT_EQ(dictExpand(d, ULONG_MAX), DICT_ERR); // overflows
    EXPECT_EQ(dictExpand(d, 64), DICT_OK);         // shrink starts a rehash
    EXPECT_TRUE(dictIsRehashing(d));
    EXPECT_EQ(dictExpand(d, 1000), DICT_ERR);   // rehash running
    EXPECT_EQ(dictTryExpand(d, 1000), DICT_OK); // refusal, not an allocation failure
    finishRehash();
    EXPECT_EQ(d->ht[0].size, 64u);
    EXPECT_EQ(dictTryExpand(d, 1UL << 42), DICT_ERR); // 32 TB of buckets
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(dictResize(d), DICT_ERR); // 50 entries -> 64 buckets: the same size
    EXPECT_FALSE(dictIsRehashing(d));
}

TEST_F(Dict, ResizeShrinksTowardsElementCount) {
    addRange(0, 100);
    finishRehash();
    EXPECT_EQ(d->ht[0].size, 128u);
    for (uintptr_t i = 3; i < 100; i++) ASSERT_EQ(dictDelete(d, K(i)), DICT_OK);
    EXPECT_EQ(dictResize(d), DICT_OK);
    finishRehash();
    EXPECT_EQ(d->ht[0].size, 4u);
    for (uintptr_t i = 0; i < 3; i++) EXPECT_NE(dictFind(d, K(i)), nullptr);
}

TEST_F(Dict, AddFindDeleteUnlinkReplace) {
    dict *s = dictCreate(&strType, nullptr);
    std::vector<RefObj *> objs;
    for (int i = 0; i < 200; i++) {
        std::string key = "key:" + std::to_string(i);
        RefObj *o = new RefObj{1};
        objs.push_back(o);
        ASSERT_EQ(dictAdd(s, (void *)key.c_str(), o), DICT_OK);
    }
    RefObj *dup = new RefObj{1};
    EXPECT_EQ(dictAdd(s, (void *)"key:7", dup), DICT_ERR); // exists: unchanged
    EXPECT_EQ(dictFetchValue(s, "key:7"), objs[7]);
    delete dup;

    dictEntry *existing = nullptr;
    EXPECT_EQ(dictAddRaw(s, (void *)"key:8", &existing), nullptr);
    ASSERT_NE(existing, nullptr);
    EXPECT_STREQ((const char *)dictGetKey(existing), "key:8");
    EXPECT_EQ(dictAddOrFind(s, (void *)"key:8"), existing);

    // Replacing a value with itself: the caller's extra reference is taken
    // by the table before the old one is dropped.
    objs[9]->refs++;
    EXPECT_EQ(dictReplace(s, (void *)"key:9", objs[9]), 0);
    EXPECT_EQ(objs[9]->refs, 1);
    EXPECT_EQ(dictFetchValue(s, "key:9"), objs[9]);
    RefObj *fresh = new RefObj{1};
    EXPECT_EQ(dictReplace(s, (void *)"new", fresh), 1);
    EXPECT_EQ(dictFetchValue(s, "new"), fresh);

    EXPECT_EQ(dictDelete(s, "key:10"), DICT_OK);
    EXPECT_EQ(dictDelete(s, "key:10"), DICT_ERR);
    EXPECT_EQ(dictFind(s, "key:10"), nullptr);

    dictEntry *u = dictUnlink(s, "key:11");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(dictGetVal(u), objs[11]); // still usable after unlinking
    EXPECT_EQ(dictFind(s, "key:11"), nullptr);
    dictFreeUnlinkedEntry(s, u);
    dictFreeUnlinkedEntry(s, nullptr);
    EXPECT_EQ(dictUnlink(s, "key:11"), nullptr);
    EXPECT_EQ(dictSize(s), 199u);

    // Integer values live in the entry itself.
    dictEntry *de = dictAddRaw(s, (void *)"int", nullptr);
    ASSERT_NE(de, nullptr);
    dictSetSignedIntegerVal(de, -42);
    EXPECT_EQ(dictGetSignedIntegerVal(dictFind(s, "int")), -42);
    dictSetDoubleVal(de, 1.5);
    EXPECT_EQ(dictGetDoubleVal(de), 1.5);
    dictSetUnsignedIntegerVal(de, 7u);
    EXPECT_EQ(dictGetUnsignedIntegerVal(de), 7u);
    de->v.val = new RefObj{1}; // so that the destructor has an object to drop
    dictRelease(s);
}

// Prefetching is a hint: present and absent keys, an empty table, a table
// in the middle of a rehash, more keys than it takes at once; nothing
// changes, not even the rehash position.
TEST_F(Dict, PrefetchChangesNothing) {
    uint64_t hashes[DICT_PREFETCH_MAX + 4];
    for (int j = 0; j < DICT_PREFETCH_MAX + 4; j++) hashes[j] = intHash(K((uintptr_t)j * 3));
    dictPrefetch(d, hashes, DICT_PREFETCH_MAX); // empty table
    addRange(0, 40);
    ASSERT_TRUE(dictIsRehashing(d));
    long long fp = dictFingerprint(d);
    long idx = d->rehashidx;
    dictPrefetch(d, hashes, DICT_PREFETCH_MAX + 4);
    dictPrefetch(d, hashes, 0);
    EXPECT_EQ(d->rehashidx, idx);
    EXPECT_EQ(dictFingerprint(d), fp);
    EXPECT_EQ(dictSize(d), 40u);
    for (uintptr_t i = 0; i < 40; i++) EXPECT_NE(dictFind(d, K(i)), nullptr);
}

// What the value stage of dictPrefetch was given, call by call.
std::vector<const void *> prefetchedVals;
void notePrefetchedVal(const void *val) { prefetchedVals.push_back(val); }

// The value stage sees the value of the first entry of each bucket asked
// for, only for buckets that hold one: nothing for an empty table, one
// stored value per present key once the table is settled.
TEST_F(Dict, PrefetchValueStageSeesBucketHeadValues) {
    prefetchedVals.clear();
    uint64_t hashes[8];
    for (int j = 0; j < 8; j++) hashes[j] = intHash(K((uintptr_t)j));
    dictPrefetch(d, hashes, 8, notePrefetchedVal);
    EXPECT_TRUE(prefetchedVals.empty());
    for (uintptr_t i = 0; i < 8; i++) ASSERT_EQ(dictAdd(d, K(i), (void *)(i + 100)), DICT_OK);
    finishRehash();
    dictPrefetch(d, hashes, 8, notePrefetchedVal);
    ASSERT_EQ(prefetchedVals.size(), 8u);
    for (const void *v : prefetchedVals) {
        EXPECT_GE((uintptr_t)v, 100u);
        EXPECT_LT((uintptr_t)v, 108u);
    }
}

TEST_F(Dict, FindEntryRefByPtrAndHash) {
    addRange(0, 20); // leaves a rehash in progress or finished: both fine
    for (uintptr_t i = 0; i < 20; i++) {
        dictEntry **ref = dictFindEntryRefByPtrAndHash(d, K(i), dictGetHash(d, K(i)));
        ASSERT_NE(ref, nullptr) << i;
        EXPECT_EQ((*ref)->key, K(i));
    }
    EXPECT_EQ(dictFindEntryRefByPtrAndHash(d, K(99), dictGetHash(d, K(99))), nullptr);
    dict *empty = dictCreate(&intType, nullptr);
    EXPECT_EQ(dictFindEntryRefByPtrAndHash(empty, K(1), 0), nullptr);
    dictRelease(empty);
}

TEST_F(Dict, IteratorsVisitEveryEntryOnceIncludingWhileRehashing) {
    addRange(0, 100);
    ASSERT_TRUE(dictIsRehashing(d)); // 64 -> 128 started at the 65th insert
    for (int safe = 0; safe <= 1; safe++) {
        dictIterator *it = safe ? dictGetSafeIterator(d) : dictGetIterator(d);
        std::multiset<void *> seen;
        dictEntry *de;
        while ((de = dictNext(it)) != nullptr) seen.insert(de->key);
        dictReleaseIterator(it);
        EXPECT_EQ(seen.size(), 100u);
        EXPECT_EQ(std::set<void *>(seen.begin(), seen.end()).size(), 100u);
    }
    EXPECT_EQ(d->pauserehash, 0);
}

TEST_F(Dict, SafeIteratorAllowsDeletesAndPausesRehash) {
    addRange(0, 100);
    ASSERT_TRUE(dictIsRehashing(d));
    dictIterator *it = dictGetSafeIterator(d);
    dictEntry *de;
    size_t n = 0;
    long idx = -2;
    while ((de = dictNext(it)) != nullptr) {
        if (idx == -2) idx = d->rehashidx;
        EXPECT_EQ(d->pauserehash, 1);
        ASSERT_EQ(dictDelete(d, de->key), DICT_OK); // the current entry
        n++;
    }
    EXPECT_EQ(d->rehashidx, idx); // no rehash step ran
    dictReleaseIterator(it);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(dictSize(d), 0u);
    EXPECT_EQ(d->pauserehash, 0);
}

TEST_F(Dict, UnsafeIteratorReleasedUnchangedOrUnstartedIsFine) {
    addRange(0, 10);
    dictIterator *it = dictGetIterator(d);
    while (dictNext(it)) {}
    dictReleaseIterator(it);
    // Never advanced: nothing is checked even though the table changed.
    it = dictGetIterator(d);
    addRange(10, 100);
    dictReleaseIterator(it);
}

TEST_F(Dict, InsertDuringUnsafeIterationIsCaughtByFingerprint) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    addRange(0, 10);
    EXPECT_DEATH(
        {
            dictIterator *it = dictGetIterator(d);
            dictNext(it);
            dictAdd(d, K(1000), nullptr);
            dictReleaseIterator(it);
        },
        "iter->fingerprint == dictFingerprint\\(iter->d\\)");
}

TEST_F(Dict, FingerprintChangesWithShape) {
    addRange(0, 3);
    long long f1 = dictFingerprint(d);
    EXPECT_EQ(dictFingerprint(d), f1);
    addRange(3, 4);
    EXPECT_NE(dictFingerprint(d), f1);
}

void collectKey(void *privdata, const dictEntry *de) { ((std::multiset<void *> *)privdata)->insert(de->key); }

TEST_F(Dict, ScanReportsEveryStableKeyAcrossGrowAndShrink) {
    // Keys 0..3 stay for the whole scan; keys from 1000 on come and go so
    // that the table grows 4 -> 16 and shrinks back between calls, in every
    // mix of finished and half-done rehashes.
    for (unsigned seed = 1; seed <= 300; seed++) {
        std::mt19937 rng(seed);
        dict *s = dictCreate(&intType, nullptr);
        for (uintptr_t i = 0; i < 4; i++) ASSERT_EQ(dictAdd(s, K(i), nullptr), DICT_OK);
        std::multiset<void *> seen;
        unsigned long cursor = 0;
        int calls = 0;
        bool grown = false;
        do {
            cursor = dictScan(s, cursor, collectKey, nullptr, &seen);
            calls++;
            ASSERT_LT(calls, 1000);
            if (!grown) {
                for (uintptr_t i = 1000; i < 1012; i++) dictAdd(s, K(i), nullptr); // 16 entries
            } else {
                for (uintptr_t i = 1000; i < 1012; i++) dictDelete(s, K(i));
                if (!dictIsRehashing(s)) dictResize(s);
            }
            grown = !grown;
            // Leave the rehash half done or finish it.
            int steps = (int)(rng() % 20);
            for (int j = 0; j < steps; j++) dictRehash(s, 1);
        } while (cursor != 0);
        for (uintptr_t i = 0; i < 4; i++) ASSERT_GE(seen.count(K(i)), 1u) << "seed " << seed;
        EXPECT_EQ(s->pauserehash, 0);
        dictRelease(s);
    }
}

TEST_F(Dict, ScanOfGrowthFromFourToSixteenSeesEveryKey) {
    addRange(0, 4);
    std::multiset<void *> seen;
    unsigned long cursor = dictScan(d, 0, collectKey, nullptr, &seen);
    for (uintptr_t i = 100; i < 112; i++) { // 4 -> 8 -> 16
        addRange(i, i + 1);
        finishRehash();
    }
    EXPECT_EQ(d->ht[0].size, 16u);
    while (cursor != 0) cursor = dictScan(d, cursor, collectKey, nullptr, &seen);
    for (uintptr_t i = 0; i < 4; i++) EXPECT_GE(seen.count(K(i)), 1u) << i;
}

void countBucket(void *privdata, dictEntry **bucket) {
    (*(int *)privdata)++;
    (void)bucket;
}
void ignoreEntry(void *, const dictEntry *) {}

TEST_F(Dict, ScanVisitsEachBucketOnceWhenStable) {
    addRange(0, 40);
    finishRehash();
    int buckets = 0;
    unsigned long cursor = 0;
    do { cursor = dictScan(d, cursor, ignoreEntry, countBucket, &buckets); } while (cursor != 0);
    EXPECT_EQ((unsigned long)buckets, d->ht[0].size);
    dict *empty = dictCreate(&intType, nullptr);
    EXPECT_EQ(dictScan(empty, 0, ignoreEntry, nullptr, nullptr), 0u);
    dictRelease(empty);
}

TEST_F(Dict, RandomPicksReturnOnlyPresentKeys) {
    EXPECT_EQ(dictGetRandomKey(d), nullptr);
    EXPECT_EQ(dictGetFairRandomKey(d), nullptr);
    dictEntry *buf[64];
    EXPECT_EQ(dictGetSomeKeys(d, buf, 10), 0u);

    addRange(0, 300);
    std::set<void *> live;
    for (uintptr_t i = 0; i < 300; i++) live.insert(K(i));
    for (uintptr_t i = 0; i < 300; i += 2) {
        ASSERT_EQ(dictDelete(d, K(i)), DICT_OK);
        live.erase(K(i));
    }
    auto present = [&live](void *key) { return live.count(key) == 1; };
    std::set<void *> drawn;
    for (int round = 0; round < 2000; round++) {
        dictEntry *de = dictGetRandomKey(d);
        ASSERT_NE(de, nullptr);
        ASSERT_TRUE(present(de->key));
        drawn.insert(de->key);
        de = dictGetFairRandomKey(d);
        ASSERT_NE(de, nullptr);
        ASSERT_TRUE(present(de->key));
        unsigned n = dictGetSomeKeys(d, buf, 64);
        ASSERT_LE(n, 64u);
        for (unsigned j = 0; j < n; j++) ASSERT_TRUE(present(buf[j]->key));
        if (round == 500) { // now also while a shrink is rehashing
            for (uintptr_t i = 1; i < 200; i += 2) {
                ASSERT_EQ(dictDelete(d, K(i)), DICT_OK);
                live.erase(K(i));
                drawn.erase(K(i));
            }
            ASSERT_EQ(dictResize(d), DICT_OK);
            ASSERT_TRUE(dictIsRehashing(d));
        }
    }
    EXPECT_GT(drawn.size(), 40u); // spread over the 50 remaining keys
}

TEST_F(Dict, GetSomeKeysWithLargeCountReturnsWholeSmallTable) {
    addRange(0, 3);
    dictEntry *buf[10];
    unsigned n = dictGetSomeKeys(d, buf, 10);
    EXPECT_EQ(n, 3u);
    std::set<void *> keys;
    for (unsigned j = 0; j < n; j++) keys.insert(buf[j]->key);
    EXPECT_EQ(keys.size(), 3u);
}

TEST_F(Dict, StatsTextAndTruncation) {
    char buf[4096];
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_STREQ(buf, "Hash table 0 stats (main hash table):\n"
                      "No stats available for empty dictionaries\n");
    addRange(0, 4);
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_EQ(strncmp(buf,
                      "Hash table 0 stats (main hash table):\n table size: 4\n"
                      " number of elements: 4\n",
                      strlen("Hash table 0 stats (main hash table):\n table size: 4\n"
                             " number of elements: 4\n")),
              0)
        << buf;
    EXPECT_NE(strstr(buf, " Chain length distribution:\n"), nullptr);
    addRange(4, 5); // now rehashing
    dictGetStats(buf, sizeof(buf), d);
    EXPECT_NE(strstr(buf, "Hash table 1 stats (rehashing target):\n"), nullptr) << buf;

    for (size_t size : {1, 2, 5, 40, 100, 200}) {
        char small[256];
        memset(small, 'X', sizeof(small));
        dictGetStats(small, size, d);
        EXPECT_EQ(strlen(small), size - 1);
        EXPECT_EQ(strncmp(small, buf, size - 1), 0);
        EXPECT_EQ(small[size], 'X'); // nothing written past the buffer
    }
}

void countFlushCallback(void *privdata) { (*(int *)privdata)++; }

TEST_F(Dict, EmptyFreesEverythingAndCallsBackEvery65536Buckets) {
    int calls = 0;
    dict *big = dictCreate(&intType, &calls);
    ASSERT_EQ(dictExpand(big, 131072), DICT_OK);
    for (uintptr_t i = 0; i < 100000; i++) ASSERT_EQ(dictAdd(big, K(i), nullptr), DICT_OK);
    ASSERT_FALSE(dictIsRehashing(big));
    dictEmpty(big, countFlushCallback);
    EXPECT_EQ(calls, 2); // buckets 0 and 65536
    EXPECT_EQ(dictSize(big), 0u);
    EXPECT_EQ(big->ht[0].table, nullptr);
    EXPECT_EQ(big->rehashidx, -1);
    // Usable again.
    ASSERT_EQ(dictAdd(big, K(1), nullptr), DICT_OK);
    EXPECT_EQ(big->ht[0].size, 4u);
    dictRelease(big);
}

TEST_F(Dict, RehashMillisecondsFinishesAndReportsHundreds) {
    addRange(0, 5000);
    if (!dictIsRehashing(d)) { ASSERT_EQ(dictExpand(d, 100000), DICT_OK); }
    ASSERT_TRUE(dictIsRehashing(d));
    d->pauserehash++;
    EXPECT_EQ(dictRehashMilliseconds(d, 1000), 0);
    d->pauserehash--;
    int n = dictRehashMilliseconds(d, 10000);
    EXPECT_FALSE(dictIsRehashing(d));
    EXPECT_EQ(n % 100, 0);
    EXPECT_GT(n, 0);
}

/* sds keys, owned by the table. */
uint64_t sdsKeyHash(const void *key) { return dictGenHashFunction(key, (int)sdslen((sds)key)); }
int sdsKeyCompare(void *, const void *a, const void *b) {
    return sdslen((sds)a) == sdslen((sds)b) && memcmp(a, b, sdslen((sds)a)) == 0;
}
void sdsKeyFree(void *, void *key) { sdsfree((sds)key); }
dictType sdsKeyType = {sdsKeyHash, nullptr, nullptr, sdsKeyCompare, sdsKeyFree, nullptr, nullptr};

// Keys copied in by dictAddRawCopyKey, of every length around the limit of
// keys held inside the entry, mixed with keys added as given, through
// growth, rehashing, iteration, scanning, sampling and deletion: each is
// found by its bytes, reads back as the same sds, is inside its entry
// exactly when copied and short enough, and nothing leaks (the sanitizer
// checks the frees).
TEST_F(Dict, CopiedKeysInsideEntriesBehaveAsOtherKeys) {
    dict *e = dictCreate(&sdsKeyType, nullptr);
    std::vector<std::string> names;
    for (size_t len : {0, 1, 16, 100, 254, 255, 256, 300, 1000})
        for (int i = 0; i < 40; i++)
            names.push_back(std::string(len, (char)('a' + i % 26)) + std::to_string(i));
    for (size_t j = 0; j < names.size(); j++) {
        sds key = sdsnewlen(names[j].data(), names[j].size());
        dictEntry *de = dictAddRawCopyKey(e, key, nullptr);
        ASSERT_NE(de, nullptr);
        dictSetVal(e, de, (void *)(uintptr_t)(j + 1));
        dictEntry *existing = nullptr;
        EXPECT_EQ(dictAddRawCopyKey(e, key, &existing), nullptr) << "a second add of the same bytes";
        EXPECT_EQ(existing, de);
        sdsfree(key); // the table holds its own copy
        if (j % 7 == 0) dictRehash(e, 3);
    }
    ASSERT_EQ(dictSize(e), names.size());
    while (dictRehash(e, 100)) {}
    for (size_t j = 0; j < names.size(); j++) {
        sds key = sdsnewlen(names[j].data(), names[j].size());
        dictEntry *de = dictFind(e, key);
        ASSERT_NE(de, nullptr) << names[j].size();
        EXPECT_EQ(dictGetVal(de), (void *)(uintptr_t)(j + 1));
        sds stored = (sds)dictGetKey(de);
        EXPECT_NE(stored, key);
        EXPECT_EQ(std::string(stored, sdslen(stored)), names[j]);
        EXPECT_EQ(stored[sdslen(stored)], '\0');
        EXPECT_EQ(dictEntryHasEmbeddedKey(de), names[j].size() <= DICT_EMBEDDED_KEY_MAX) << names[j].size();
        sdsfree(key);
    }

    std::multiset<std::string> seen, scanned;
    dictIterator *it = dictGetSafeIterator(e);
    dictEntry *de;
    while ((de = dictNext(it)) != nullptr)
        seen.insert(std::string((sds)dictGetKey(de), sdslen((sds)dictGetKey(de))));
    dictReleaseIterator(it);
    EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end()));
    unsigned long cursor = 0;
    do {
        cursor = dictScan(
            e, cursor,
            [](void *priv, const dictEntry *d) {
                sds k = (sds)dictGetKey(d);
                ((std::multiset<std::string> *)priv)->insert(std::string(k, sdslen(k)));
            },
            nullptr, &scanned);
    } while (cursor != 0);
    EXPECT_EQ(std::set<std::string>(scanned.begin(), scanned.end()),
              std::set<std::string>(names.begin(), names.end()));
    dictEntry *some[16];
    unsigned n = dictGetSomeKeys(e, some, 16);
    for (unsigned j = 0; j < n; j++) EXPECT_NE(dictFind(e, dictGetKey(some[j])), nullptr);

    // A key added with dictAdd is kept as given, beside the copied ones.
    sds own = sdsnew("own");
    ASSERT_EQ(dictAdd(e, own, nullptr), DICT_OK);
    de = dictFind(e, own);
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(dictGetKey(de), own);
    EXPECT_FALSE(dictEntryHasEmbeddedKey(de));

    // Deleting half, in chains of mixed entries, leaves the other half.
    for (size_t j = 0; j < names.size(); j += 2) {
        sds key = sdsnewlen(names[j].data(), names[j].size());
        ASSERT_EQ(dictDelete(e, key), DICT_OK);
        sdsfree(key);
    }
    dictResize(e);
    while (dictRehash(e, 100)) {}
    for (size_t j = 0; j < names.size(); j++) {
        sds key = sdsnewlen(names[j].data(), names[j].size());
        EXPECT_EQ(dictFind(e, key) != nullptr, j % 2 == 1);
        sdsfree(key);
    }
    dictRelease(e);
}

// Hosted entries: the value's block (a 16-byte record with a use count)
// holds the entry and its key; the value destructor frees the block.
struct HostedVal {
    int refs;
    int id;
    char pad[8];
};
static_assert(sizeof(HostedVal) == DICT_HOSTED_VAL_OFFSET);
void hostedRelease(void *, void *val) {
    if (val && --((HostedVal *)val)->refs == 0) zfree(val);
}
dictType hostedType = {sdsKeyHash, nullptr, nullptr, sdsKeyCompare, sdsKeyFree, hostedRelease, nullptr};

dictEntry *makeHosted(const std::string &key, int id) {
    HostedVal *v = (HostedVal *)zmalloc(sizeof(HostedVal) + sizeof(dictEntry *) + 3 + key.size() + 1);
    v->refs = 1;
    v->id = id;
    dictEntry *de = (dictEntry *)(v + 1);
    de->next = (dictEntry *)(uintptr_t)(DICT_ENTRY_EMBEDDED_KEY | DICT_ENTRY_HOSTED);
    struct sdshdr8 *sh = (struct sdshdr8 *)((char *)de + sizeof(dictEntry *));
    sh->len = sh->alloc = (uint8_t)key.size();
    sh->flags = SDS_TYPE_8;
    memcpy(sh->buf, key.data(), key.size());
    sh->buf[key.size()] = '\0';
    return de;
}

// The value of a plain entry: a record of its own.
HostedVal *plainVal(int id) {
    HostedVal *v = (HostedVal *)zmalloc(sizeof(HostedVal));
    v->refs = 1;
    v->id = id;
    return v;
}

int idOf(dictEntry *de) { return ((HostedVal *)dictGetVal(de))->id; }

// Entries swapped in place with dictReplaceEntry (hosted for hosted, plain
// for hosted, hosted for plain) at every position of their chains, in
// either table of a rehash and while a safe iterator walks the table
// replacing the entry it just got: each key is then found with its new
// entry, visited once, counted once, and every block is freed exactly once
// (the sanitizer checks the frees and leaks).
TEST_F(Dict, ReplacedEntriesKeepTheirPlaceInEitherTable) {
    dict *e = dictCreate(&hostedType, nullptr);
    const int n = 300;
    auto name = [](int i) { return "key:" + std::to_string(i); };
    // The unlinked entries and the values their replacement released.
    auto release = [&](dictEntry *old) {
        if (dictEntryIsHosted(old))
            hostedRelease(nullptr, dictGetVal(old));
        else
            dictFreeUnlinkedEntry(e, old);
    };
    for (int i = 0; i < n; i++) {
        sds key = sdsnew(name(i).c_str());
        void *pos = dictFindPositionForInsert(e, key, nullptr);
        ASSERT_NE(pos, nullptr);
        if (i % 3 == 0) {
            dictEntry *de = dictInsertAtPositionCopyKey(e, key, pos);
            dictSetVal(e, de, plainVal(i));
        } else {
            dictInsertHostedAtPosition(e, makeHosted(name(i), i), pos);
        }
        dictEntry *existing = nullptr;
        EXPECT_EQ(dictFindPositionForInsert(e, key, &existing), nullptr);
        ASSERT_NE(existing, nullptr);
        EXPECT_EQ(idOf(existing), i);
        EXPECT_EQ(std::string((sds)dictGetKey(existing)), name(i));
        sdsfree(key);
    }
    // A rehash half done: the keys are spread over both tables.
    while (dictIsRehashing(e)) dictRehash(e, 100);
    ASSERT_EQ(dictExpand(e, 4 * n), DICT_OK);
    dictRehash(e, 60);
    ASSERT_TRUE(dictIsRehashing(e));
    ASSERT_GT(e->ht[0].used, 0u);
    ASSERT_GT(e->ht[1].used, 0u);

    auto replace = [&](int i, int newid) {
        sds key = sdsnew(name(i).c_str());
        dictEntry *old = dictFind(e, key);
        sdsfree(key);
        ASSERT_NE(old, nullptr);
        dictEntry *fresh;
        if (newid % 2 == 0) {
            fresh = makeHosted(name(i), newid);
        } else {
            fresh = dictCreateEntryCopyKey(e, dictGetKey(old));
            dictSetVal(e, fresh, plainVal(newid));
        }
        ASSERT_EQ(dictReplaceEntry(e, old, fresh), DICT_OK);
        EXPECT_EQ(dictReplaceEntry(e, old, fresh), DICT_ERR) << "no longer linked";
        release(old);
    };
    unsigned long size = dictSize(e);
    for (int i = 0; i < n; i += 2) replace(i, 1000 + i + (i % 4 == 0));
    EXPECT_EQ(dictSize(e), size);
    for (int i = 0; i < n; i++) {
        sds key = sdsnew(name(i).c_str());
        dictEntry *de = dictFind(e, key);
        ASSERT_NE(de, nullptr) << i;
        EXPECT_EQ(idOf(de), i % 2 == 0 ? 1000 + i + (i % 4 == 0) : i);
        EXPECT_EQ(std::string((sds)dictGetKey(de)), name(i));
        sdsfree(key);
    }

    // A safe iterator whose caller replaces the entry it just got.
    std::multiset<std::string> seen;
    dictIterator *it = dictGetSafeIterator(e);
    dictEntry *de;
    int k = 0;
    while ((de = dictNext(it)) != nullptr) {
        std::string key((sds)dictGetKey(de));
        seen.insert(key);
        replace(std::stoi(key.substr(4)), 2000 + 2 * (k++ % 2));
    }
    dictReleaseIterator(it);
    EXPECT_EQ(seen.size(), (size_t)n);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), (size_t)n);
    while (dictRehash(e, 100)) {}
    EXPECT_EQ(dictSize(e), (unsigned long)n);

    // Deleting frees a hosted block through its value; a value referenced
    // elsewhere keeps the block.
    sds key = sdsnew(name(1).c_str());
    dictEntry *held = dictFind(e, key);
    if (!dictEntryIsHosted(held)) {
        replace(1, 4000);
        held = dictFind(e, key);
    }
    ASSERT_TRUE(dictEntryIsHosted(held));
    HostedVal *hv = (HostedVal *)dictGetVal(held);
    hv->refs++;
    EXPECT_EQ(dictDelete(e, key), DICT_OK);
    EXPECT_EQ(hv->refs, 1);
    EXPECT_EQ(std::string((sds)((char *)(hv + 1) + sizeof(dictEntry *) + 3)), name(1));
    hostedRelease(nullptr, hv);
    sdsfree(key);
    dictRelease(e);
}

TEST_F(Dict, CaseHashFoldsAsciiLetters) {
    EXPECT_EQ(dictGenCaseHashFunction((const unsigned char *)"GET", 3),
              dictGenCaseHashFunction((const unsigned char *)"get", 3));
    EXPECT_NE(dictGenHashFunction("GET", 3), dictGenHashFunction("get", 3));
    EXPECT_EQ(memcmp(dictGetHashFunctionSeed(), "\x03\x14\x25", 3), 0);
}

} // namespace
