// Eviction: LRU/LFU arithmetic, the eviction pool's ordering and buffers,
// the memory state and the eviction loop over a small keyspace.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <unistd.h>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/process/bio.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

class EvictTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        static bool once = false;
        keldotest::startBioOnce();
        if (!once) {
            evictionPoolAlloc();
            once = true;
        }
        server.hz = CONFIG_DEFAULT_HZ;
        set(server.unixtime, time(NULL));
        set(server.lruclock, getLRUClock());
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.maxmemory_samples = 5;
        server.maxmemory_eviction_tenacity = 100; // no time limit: no timer needed
        server.lfu_log_factor = 10;
        server.lfu_decay_time = 1;
        server.lazyfree_lazy_eviction = 1;
        set(server.aof_state, AOF_OFF);
        set(server.loading, 0);
        set(server.masterhost, nullptr);
        set(server.slaves, nullptr);
        set(server.stat_evictedkeys, 0);
        createSharedObjects();
        server.dbnum = 2;
        set(server.db, dbs);
        keldotest::initTestDbs(dbs, server.dbnum);
        clearPool();
    }
    void TearDown() override {
        server.maxmemory = 0;
        while (bioPendingJobsOfType(BIO_LAZY_FREE)) bioWaitStepOfType(BIO_LAZY_FREE);
        keldotest::releaseTestDbs(dbs, server.dbnum);
        clearPool();
        RestoringTest::TearDown();
    }
    static void clearPool() {
        evictionPoolEntry *pool = evictionPoolGet();
        for (int k = 0; k < EVPOOL_SIZE; k++) {
            if (pool[k].key && pool[k].key != pool[k].cached) sdsfree(pool[k].key);
            pool[k].key = nullptr;
            pool[k].idle = 0;
        }
    }
    // Adds key -> a 100-byte string with the given LRU stamp; optionally a TTL.
    robj *addKey(int dbid, const std::string &name, unsigned lru, long long expire = -1) {
        robj *val = createStringObject(std::string(100, 'v').c_str(), 100);
        val->lru = lru;
        sds k = sdsnewlen(name.data(), name.size());
        EXPECT_EQ(dictAdd(dbs[dbid].dict, k, val), DICT_OK);
        if (expire >= 0) {
            dictEntry *de = dictAddRaw(dbs[dbid].expires, k, NULL);
            dictSetSignedIntegerVal(de, expire);
        }
        return val;
    }
    keyspaceDb dbs[2]{};
};

TEST_F(EvictTest, LfuCounterGrowsLogarithmicallyAndDecays) {
    EXPECT_EQ(LFULogIncr(255), 255);
    for (int i = 0; i < 100; i++) EXPECT_EQ(LFULogIncr(LFU_INIT_VAL), LFU_INIT_VAL + 1); // p = 1
    // A high counter rarely grows.
    int grew = 0;
    for (int i = 0; i < 1000; i++) grew += LFULogIncr(200) == 201;
    EXPECT_LT(grew, 20);

    robj o{};
    unsigned long now = LFUGetTimeInMinutes();
    o.lru = (unsigned)((((now - 3) & 65535) << 8) | 10);
    server.lfu_decay_time = 1;
    EXPECT_EQ(LFUDecrAndReturn(&o), 7u);
    server.lfu_decay_time = 2;
    EXPECT_EQ(LFUDecrAndReturn(&o), 9u);
    server.lfu_decay_time = 0; // never decays
    EXPECT_EQ(LFUDecrAndReturn(&o), 10u);
    server.lfu_decay_time = 1;
    o.lru = (unsigned)((((now - 50) & 65535) << 8) | 10);
    EXPECT_EQ(LFUDecrAndReturn(&o), 0u); // not below zero

    // Elapsed time wraps once around 16 bits.
    server.unixtime = 60 * 2; // minute 2
    EXPECT_EQ(LFUTimeElapsed(65530), 65535u - 65530u + 2u);
    EXPECT_EQ(LFUTimeElapsed(1), 1u);

    server.unixtime = time(NULL);
    server.lfu_decay_time = 0;
    o.lru = (unsigned)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL);
    updateLFU(&o);
    EXPECT_EQ(o.lru & 255, (unsigned)LFU_INIT_VAL + 1);
}

TEST_F(EvictTest, IdleTimeAllowsOneClockWrap) {
    robj o{};
    o.lru = server.lruclock - 5;
    EXPECT_EQ(estimateObjectIdleTime(&o), 5000u);
    unsigned saved = server.lruclock;
    server.lruclock = 3;
    o.lru = LRU_CLOCK_MAX - 2;
    EXPECT_EQ(estimateObjectIdleTime(&o), (3u + 2u) * 1000u);
    server.lruclock = saved;
}

TEST_F(EvictTest, PoolKeepsBestCandidatesInAscendingOrder) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_samples = 1000; // sample everything
    for (int i = 0; i < 40; i++) addKey(0, "k" + std::to_string(i), server.lruclock - i);
    evictionPoolPopulate(0, dbs[0].dict, dbs[0].dict, evictionPoolGet());
    evictionPoolEntry *pool = evictionPoolGet();
    for (int k = 0; k < EVPOOL_SIZE; k++) {
        ASSERT_NE(pool[k].key, nullptr) << k;
        if (k) { EXPECT_LE(pool[k - 1].idle, pool[k].idle); }
    }
    // The 16 idlest keys (k24..k39) are kept, the idlest on the right.
    EXPECT_EQ(std::string(pool[EVPOOL_SIZE - 1].key), "k39");
    EXPECT_EQ(std::string(pool[0].key), "k24");
}

TEST_F(EvictTest, LongKeyNamesGetTheirOwnCopy) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    std::string longname(300, 'L');
    addKey(0, longname, server.lruclock - 100);
    addKey(0, "short", server.lruclock - 1);
    evictionPoolPopulate(0, dbs[0].dict, dbs[0].dict, evictionPoolGet());
    evictionPoolEntry *pool = evictionPoolGet();
    ASSERT_NE(pool[1].key, nullptr);
    EXPECT_EQ(std::string(pool[1].key, sdslen(pool[1].key)), longname);
    EXPECT_NE(pool[1].key, pool[1].cached);
    EXPECT_EQ(pool[0].key, pool[0].cached);
}

TEST_F(EvictTest, VolatileTtlPrefersTheNearestExpiry) {
    server.maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    server.maxmemory_samples = 100;
    addKey(0, "late", 0, 5000000);
    addKey(0, "soon", 0, 1000);
    addKey(0, "none", 0);
    evictionPoolPopulate(0, dbs[0].expires, dbs[0].dict, evictionPoolGet());
    evictionPoolEntry *pool = evictionPoolGet();
    EXPECT_EQ(std::string(pool[1].key), "soon");
    EXPECT_EQ(std::string(pool[0].key), "late");
    EXPECT_EQ(pool[2].key, nullptr);
}

TEST_F(EvictTest, MemoryState) {
    size_t total = 0, logical = 0, tofree = 0;
    float level = -1;
    server.maxmemory = 0;
    EXPECT_EQ(getMaxmemoryState(&total, &logical, &tofree, &level), C_OK);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(overMaxmemoryAfterAlloc(1ULL << 40), 0);

    server.maxmemory = 1;
    EXPECT_EQ(getMaxmemoryState(&total, &logical, &tofree, &level), C_ERR);
    EXPECT_EQ(tofree, logical - 1);
    EXPECT_GT(level, 1);
    EXPECT_EQ(overMaxmemoryAfterAlloc(1), 1);

    server.maxmemory = 1ULL << 50;
    EXPECT_EQ(getMaxmemoryState(nullptr, nullptr, nullptr, nullptr), C_OK);
}

TEST_F(EvictTest, NothingEvictableFails) {
    for (int i = 0; i < 10; i++) addKey(0, "k" + std::to_string(i), server.lruclock);
    server.maxmemory = 1;
    struct Case {
        int policy;
    } cases[] = {{MAXMEMORY_NO_EVICTION},
                 {MAXMEMORY_VOLATILE_LRU},
                 {MAXMEMORY_VOLATILE_LFU},
                 {MAXMEMORY_VOLATILE_TTL},
                 {MAXMEMORY_VOLATILE_RANDOM}};
    for (const Case &tc : cases) {
        server.maxmemory_policy = tc.policy;
        EXPECT_EQ(performEvictions(), EVICT_FAIL) << tc.policy;
        EXPECT_EQ(dictSize(dbs[0].dict), 10u);
    }
    EXPECT_EQ(server.stat_evictedkeys, 0);
}

TEST_F(EvictTest, ReplicaIgnoringMaxmemoryEvictsNothing) {
    for (int i = 0; i < 10; i++) addKey(0, "k" + std::to_string(i), server.lruclock);
    server.maxmemory = 1;
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    char host[] = "10.0.0.1";
    server.masterhost = host;
    server.repl_slave_ignore_maxmemory = 1;
    EXPECT_EQ(performEvictions(), EVICT_OK);
    server.masterhost = nullptr;
    EXPECT_EQ(dictSize(dbs[0].dict), 10u);
}

TEST_F(EvictTest, EvictsUntilUnderTheLimit) {
    struct Case {
        int policy;
    } cases[] = {{MAXMEMORY_ALLKEYS_LRU},    {MAXMEMORY_ALLKEYS_LFU},  {MAXMEMORY_ALLKEYS_RANDOM},
                 {MAXMEMORY_VOLATILE_LRU},   {MAXMEMORY_VOLATILE_LFU}, {MAXMEMORY_VOLATILE_TTL},
                 {MAXMEMORY_VOLATILE_RANDOM}};
    for (int lazy = 0; lazy <= 1; lazy++)
        for (const Case &tc : cases) {
            server.lazyfree_lazy_eviction = lazy;
            server.maxmemory_policy = tc.policy;
            server.stat_evictedkeys = 0;
            for (int i = 0; i < 200; i++) {
                robj *v = addKey(i % 2, "key:" + std::to_string(i), server.lruclock - i, 1000 + i);
                if (tc.policy & MAXMEMORY_FLAG_LFU)
                    v->lru = (unsigned)((LFUGetTimeInMinutes() << 8) | LFU_INIT_VAL);
            }
            // Room for about half of the keys.
            size_t used = zmalloc_used_memory();
            server.maxmemory = used - 100 * 150;
            int r = performEvictions();
            EXPECT_EQ(r, EVICT_OK) << tc.policy;
            EXPECT_GT(server.stat_evictedkeys, 0);
            while (bioPendingJobsOfType(BIO_LAZY_FREE)) bioWaitStepOfType(BIO_LAZY_FREE);
            EXPECT_LE(zmalloc_used_memory(), server.maxmemory + 4096) << tc.policy;
            size_t left = dictSize(dbs[0].dict) + dictSize(dbs[1].dict);
            EXPECT_LT(left, 200u);
            EXPECT_GT(left, 0u);
            server.maxmemory = 0;
            for (int j = 0; j < 2; j++) {
                dictEmpty(dbs[j].expires, NULL);
                dictEmpty(dbs[j].dict, NULL);
            }
            clearPool();
        }
}

TEST_F(EvictTest, LruEvictsTheIdlestKeysFirst) {
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_samples = 10;
    for (int i = 0; i < 100; i++) addKey(0, "old" + std::to_string(i), server.lruclock - 1000);
    for (int i = 0; i < 100; i++) addKey(0, "new" + std::to_string(i), server.lruclock);
    server.maxmemory = zmalloc_used_memory() - 50 * 150;
    EXPECT_EQ(performEvictions(), EVICT_OK);
    int new_left = 0;
    for (int i = 0; i < 100; i++) {
        sds k = sdscatprintf(sdsempty(), "new%d", i);
        new_left += dictFind(dbs[0].dict, k) != nullptr;
        sdsfree(k);
    }
    EXPECT_EQ(new_left, 100);
}

TEST_F(EvictTest, LazyEvictionOfBigValuesKeepsGoing) {
    // Unlinking a value handed to the lazy-free thread may free fewer bytes
    // than queueing the job costs: the running total goes negative and must
    // not end the loop.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    server.lazyfree_lazy_eviction = 1;
    for (int i = 0; i < 100; i++) {
        robj *set = createSetObject();
        for (int m = 0; m < 100; m++) dictAdd((dict *)set->ptr, sdscatprintf(sdsempty(), "m%d", m), NULL);
        sds k = sdscatprintf(sdsempty(), "set%d", i);
        ASSERT_EQ(dictAdd(dbs[0].dict, k, set), DICT_OK);
    }
    server.maxmemory = zmalloc_used_memory() - 200 * 1000; // far more than one key
    // Hold the lazy-free thread for a while so that no value is freed while
    // the loop measures its deletions.
    bioCreateLazyFreeJob([](void **) { usleep(100 * 1000); }, 0);
    performEvictions();
    EXPECT_GE(server.stat_evictedkeys, 16);
}

TEST_F(EvictTest, PoolEntriesOfVanishedKeysAreSkippedAndReleased) {
    // The pool carries candidates across calls; keys deleted meanwhile are
    // ghosts: skipped, and their own name copies (long names) freed.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_samples = 100;
    for (int i = 0; i < 20; i++) addKey(0, std::string(300, 'g') + std::to_string(i), server.lruclock - 500);
    for (int i = 0; i < 20; i++) addKey(0, "ghost" + std::to_string(i), server.lruclock - 400);
    evictionPoolPopulate(0, dbs[0].dict, dbs[0].dict, evictionPoolGet());
    int long_copies = 0;
    for (int k = 0; k < EVPOOL_SIZE; k++)
        long_copies += evictionPoolGet()[k].key != evictionPoolGet()[k].cached;
    ASSERT_GT(long_copies, 0);
    dictEmpty(dbs[0].dict, NULL);

    for (int i = 0; i < 50; i++) addKey(0, "live" + std::to_string(i), server.lruclock - i);
    server.maxmemory = zmalloc_used_memory() - 10 * 150;
    EXPECT_EQ(performEvictions(), EVICT_OK);
    EXPECT_GT(server.stat_evictedkeys, 0);
    EXPECT_LT(dictSize(dbs[0].dict), 50u);
    // Every eviction removed a live key: ghosts are neither deleted nor
    // counted.
    EXPECT_EQ((size_t)server.stat_evictedkeys, 50u - dictSize(dbs[0].dict));
}

TEST_F(EvictTest, NothingEvictableWaitsForPendingLazyFreesWithinTheBudget) {
    // No key has a TTL, so a volatile policy finds nothing to evict; a
    // background job is about to free a big block. Within the time budget
    // the loop waits for it, and memory back under the limit is success
    // even when the job ends while the loop sleeps between checks.
    struct Case {
        int tenacity;
        int expected;
    } cases[] = {{100, EVICT_OK}, {0, EVICT_FAIL}};
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.tenacity);
        for (int i = 0; i < 10; i++) addKey(0, "k" + std::to_string(i), server.lruclock);
        server.maxmemory_policy = MAXMEMORY_VOLATILE_LRU;
        server.maxmemory_eviction_tenacity = tc.tenacity;
        const size_t block_size = 1024 * 1024;
        void *block = zmalloc(block_size);
        // The whole block goes at once, right before the job ends.
        bioCreateLazyFreeJob(
            [](void **args) {
                usleep(30 * 1000);
                zfree(args[0]);
            },
            1, block);
        server.maxmemory = zmalloc_used_memory() - block_size / 2;
        EXPECT_EQ(performEvictions(), tc.expected);
        EXPECT_EQ(server.stat_evictedkeys, 0);
        EXPECT_EQ(dictSize(dbs[0].dict), 10u);
        server.maxmemory = 0;
        while (bioPendingJobsOfType(BIO_LAZY_FREE)) bioWaitStepOfType(BIO_LAZY_FREE);
        dictEmpty(dbs[0].dict, NULL);
    }
    server.maxmemory_eviction_tenacity = 100;
}

TEST_F(EvictTest, HugeSampleCountCostsNoMoreThanTheDict) {
    // maxmemory-samples accepts up to INT_MAX; the sample buffer must not be
    // sized by the option (16 GiB of accounted memory would make every later
    // check see the server far over any limit).
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    server.maxmemory_samples = INT_MAX;
    for (int i = 0; i < 10; i++) addKey(0, "k" + std::to_string(i), server.lruclock - i);
    size_t before = zmalloc_used_memory();
    evictionPoolPopulate(0, dbs[0].dict, dbs[0].dict, evictionPoolGet());
    EXPECT_LT(zmalloc_used_memory(), before + 1024 * 1024);
    int filled = 0;
    for (int k = 0; k < EVPOOL_SIZE; k++) filled += evictionPoolGet()[k].key != nullptr;
    EXPECT_EQ(filled, 10);
    server.maxmemory_samples = 5;
}

TEST_F(EvictTest, AofBufferIsNotChargedToTheLimit) {
    // The same usage is over the limit with the append-only file off and
    // under it while the file is on, whose buffer does not count.
    sds saved = server.aof_buf;
    server.aof_buf = sdsnewlen(NULL, 1024 * 1024);
    struct Case {
        int aof_state;
        int state;
        int over_after_alloc;
    } cases[] = {{AOF_OFF, C_ERR, 1}, {AOF_ON, C_OK, 0}};
    server.maxmemory = zmalloc_used_memory() - 512 * 1024;
    for (const Case &tc : cases) {
        server.aof_state = tc.aof_state;
        size_t total = 0, logical = 0, tofree = 0;
        EXPECT_EQ(getMaxmemoryState(&total, &logical, &tofree, NULL), tc.state) << tc.aof_state;
        EXPECT_EQ(overMaxmemoryAfterAlloc(1024), tc.over_after_alloc) << tc.aof_state;
        EXPECT_EQ(freeMemoryGetNotCountedMemory() >= 1024 * 1024, tc.aof_state == AOF_ON);
    }
    server.maxmemory = 0;
    server.aof_state = AOF_OFF;
    sdsfree(server.aof_buf);
    server.aof_buf = saved;
}

} // namespace
