// Eviction: LRU and LFU bookkeeping, the memory state, the eviction pool and
// the eviction loop.

#include "server/keyspace/evict.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/ae.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/sleep.h"
#include "foundation/clocks/ustime.h"
#include "persistence/aof.h"
#include "server/process/bio.h"
#include "server/keyspace/db.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/lazyfree.h"
#include "server/objects/object.h"
#include "server/net/clientcmd.h"
#include "server/process/latency.h"
#include "server/net/networking.h"
#include "server/net/iothreads.h"
#include "server/net/reply.h"
#include "server/keyspace/notify.h"
#include "server/process/server.h"

// ---------------------------------------------------------------------------
// LRU.

unsigned long long estimateObjectIdleTime(robj *o) {
    unsigned long long lruclock = LRU_CLOCK();
    if (lruclock >= o->lru) return (lruclock - o->lru) * LRU_CLOCK_RESOLUTION;
    return (lruclock + (LRU_CLOCK_MAX - o->lru)) * LRU_CLOCK_RESOLUTION;
}

// ---------------------------------------------------------------------------
// LFU: the 24-bit field holds the last decrement time in minutes (16 bits)
// and a logarithmic access counter (8 bits).

unsigned long LFUGetTimeInMinutes(void) { return (unsigned long)(server.unixtime / 60) & 65535; }

unsigned long LFUTimeElapsed(unsigned long ldt) {
    unsigned long now = LFUGetTimeInMinutes();
    if (now >= ldt) return now - ldt;
    return 65535 - ldt + now;
}

uint8_t LFULogIncr(uint8_t counter) {
    if (counter == 255) return 255;
    double r = (double)rand() / RAND_MAX;
    double baseval = (double)counter - LFU_INIT_VAL;
    if (baseval < 0) baseval = 0;
    double p = 1.0 / (baseval * server.lfu_log_factor + 1);
    if (p > r) counter++;
    return counter;
}

unsigned long LFUDecrAndReturn(robj *o) {
    unsigned long ldt = o->lru >> 8;
    unsigned long counter = o->lru & 255;
    unsigned long num_periods = server.lfu_decay_time ? LFUTimeElapsed(ldt) / server.lfu_decay_time : 0;
    if (num_periods) counter = (num_periods > counter) ? 0 : counter - num_periods;
    return counter;
}

void updateLFU(robj *val) {
    unsigned long counter = LFUDecrAndReturn(val);
    counter = LFULogIncr((uint8_t)counter);
    val->lru = (unsigned)((LFUGetTimeInMinutes() << 8) | counter);
}

// ---------------------------------------------------------------------------
// The memory state.

size_t freeMemoryGetNotCountedMemory(void) {
    size_t overhead = 0;
    if (server.slaves) {
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li)))
            overhead += getClientOutputBufferMemoryUsage((client *)listNodeValue(ln));
    }
    if (server.aof_state != AOF_OFF) {
        if (server.aof_buf) overhead += sdsZmallocSize(server.aof_buf);
        overhead += aofRewriteBufferSize();
    }
    return overhead;
}

// Of `used` allocated bytes, those counted against the limit.
static size_t countedMemory(size_t used) {
    size_t overhead = freeMemoryGetNotCountedMemory();
    return used > overhead ? used - overhead : 0;
}

int getMaxmemoryState(size_t *total, size_t *logical, size_t *tofree, float *level) {
    size_t mem_reported = zmalloc_used_memory();
    if (total) *total = mem_reported;

    int return_ok_asap = !server.maxmemory || mem_reported <= server.maxmemory;
    if (return_ok_asap && !level) return C_OK;

    size_t mem_used = countedMemory(mem_reported);

    if (level) *level = server.maxmemory ? (float)mem_used / (float)server.maxmemory : 0;
    if (return_ok_asap) return C_OK;
    if (mem_used <= server.maxmemory) return C_OK;

    if (logical) *logical = mem_used;
    if (tofree) *tofree = mem_used - server.maxmemory;
    return C_ERR;
}

int overMaxmemoryAfterAlloc(size_t moremem) {
    if (!server.maxmemory) return 0;
    size_t mem_used = zmalloc_used_memory();
    if (mem_used + moremem <= server.maxmemory) return 0;
    return countedMemory(mem_used) + moremem > server.maxmemory;
}

void maxmemoryLimitChanged(unsigned long long limit) {
    if (!limit) return;
    size_t used = countedMemory(zmalloc_used_memory());
    if (limit < used) {
        serverLog(
            LL_WARNING,
            "WARNING: the new maxmemory value set via CONFIG SET (%llu) is smaller than the current memory "
            "usage (%zu). This will result in key eviction and/or the inability to accept new write "
            "commands depending on the maxmemory-policy.",
            limit, used);
    }
    performEvictions();
}

// ---------------------------------------------------------------------------
// The eviction pool.

static evictionPoolEntry *EvictionPoolLRU;

void evictionPoolAlloc(void) {
    evictionPoolEntry *ep = (evictionPoolEntry *)zmalloc(sizeof(*ep) * EVPOOL_SIZE);
    for (int j = 0; j < EVPOOL_SIZE; j++) {
        ep[j].idle = 0;
        ep[j].key = NULL;
        ep[j].cached = sdsnewlen(NULL, EVPOOL_CACHED_SDS_SIZE);
        ep[j].dbid = 0;
    }
    EvictionPoolLRU = ep;
}

evictionPoolEntry *evictionPoolGet(void) { return EvictionPoolLRU; }

void evictionPoolPopulate(int dbid, dict *sampledict, dict *keydict, evictionPoolEntry *pool) {
    // maxmemory-samples may be large (up to INT_MAX): the sample array lives
    // on the heap and never grows beyond the dict, since no more entries
    // than it holds can be sampled.
    static dictEntry **samples = NULL;
    static unsigned int samples_cap = 0;
    unsigned int want = (unsigned int)server.maxmemory_samples;
    if ((unsigned long)want > dictSize(sampledict)) want = (unsigned int)dictSize(sampledict);
    if (want == 0) return;
    if (want > samples_cap) {
        samples = (dictEntry **)zrealloc(samples, sizeof(dictEntry *) * want);
        samples_cap = want;
    }

    unsigned int count = dictGetSomeKeys(sampledict, samples, want);
    for (unsigned int j = 0; j < count; j++) {
        unsigned long long idle;
        dictEntry *de = samples[j];
        sds key = (sds)dictGetKey(de);
        robj *o = NULL;

        if (server.maxmemory_policy != MAXMEMORY_VOLATILE_TTL) {
            if (sampledict != keydict) de = dictFind(keydict, key);
            if (de == NULL) continue;
            o = (robj *)dictGetVal(de);
        }

        if (server.maxmemory_policy & MAXMEMORY_FLAG_LRU) {
            idle = estimateObjectIdleTime(o);
        } else if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
            idle = 255 - LFUDecrAndReturn(o);
        } else if (server.maxmemory_policy == MAXMEMORY_VOLATILE_TTL) {
            // Sooner expiry, higher score.
            idle = ULLONG_MAX - (unsigned long long)dictGetSignedIntegerVal(de);
        } else {
            serverPanic("Unknown eviction policy in evictionPoolPopulate()");
        }

        // First slot that is empty or not worse than this sample.
        int k = 0;
        while (k < EVPOOL_SIZE && pool[k].key && pool[k].idle < idle) k++;
        if (k == 0 && pool[EVPOOL_SIZE - 1].key != NULL) {
            // Worse than everything in a full pool.
            continue;
        } else if (k < EVPOOL_SIZE && pool[k].key == NULL) {
            // Empty slot: use it as it is.
        } else {
            if (pool[EVPOOL_SIZE - 1].key == NULL) {
                // Room on the right: shift k.. one to the right.
                sds cached = pool[EVPOOL_SIZE - 1].cached;
                memmove(pool + k + 1, pool + k, sizeof(pool[0]) * (EVPOOL_SIZE - k - 1));
                pool[k].cached = cached;
            } else {
                // Full: drop the worst (leftmost) entry and shift left.
                k--;
                sds cached = pool[0].cached;
                if (pool[0].key != pool[0].cached) sdsfree(pool[0].key);
                memmove(pool, pool + 1, sizeof(pool[0]) * k);
                pool[k].cached = cached;
            }
        }

        size_t klen = sdslen(key);
        if (klen > EVPOOL_CACHED_SDS_SIZE) {
            pool[k].key = sdsdup(key);
        } else {
            memcpy(pool[k].cached, key, klen + 1);
            sdssetlen(pool[k].cached, klen);
            pool[k].key = pool[k].cached;
        }
        pool[k].idle = idle;
        pool[k].dbid = dbid;
    }
}

// ---------------------------------------------------------------------------
// The eviction loop.

static unsigned int next_db = 0;      // round robin of the random policies
static int isEvictionProcRunning = 0; // the continuation timer exists

static int evictionTimeProc(struct aeEventLoop *eventLoop, long long id, void *clientData) {
    (void)eventLoop;
    (void)id;
    (void)clientData;
    if (performEvictions() == EVICT_RUNNING) return 0; // run again at once
    isEvictionProcRunning = 0;
    return AE_NOMORE;
}

static void startEvictionTimeProc(void) {
    if (!isEvictionProcRunning) {
        isEvictionProcRunning = 1;
        aeCreateTimeEvent(server.el, 0, evictionTimeProc, NULL, NULL);
    }
}

// Eviction is off while a script timed out, while loading, on a replica
// that ignores maxmemory, and while clients are paused.
static int isSafeToPerformEvictions(void) {
    if (server.lua_timedout || server.loading) return 0;
    if (server.masterhost && server.repl_slave_ignore_maxmemory) return 0;
    if (checkClientPauseTimeoutAndReturnIfPaused()) return 0;
    return 1;
}

// Time budget of one call, in microseconds.
static unsigned long evictionTimeLimitUs(void) {
    serverAssert(server.maxmemory_eviction_tenacity >= 0);
    serverAssert(server.maxmemory_eviction_tenacity <= 100);
    if (server.maxmemory_eviction_tenacity <= 10) return 50uL * server.maxmemory_eviction_tenacity;
    if (server.maxmemory_eviction_tenacity < 100)
        return (unsigned long)(500.0 * pow(1.15, server.maxmemory_eviction_tenacity - 10.0));
    return ULONG_MAX;
}

static unsigned long long elapsedUsSince(monotime start) { return getMonotonicUs() - start; }

// Picks the best key of the pool-based policies. Returns its name (owned by
// the caller when *owned is set, else a pool buffer valid until the next
// fill) and its database, or NULL when no database has candidates.
static sds evictionPickFromPool(int *bestdbid, int *owned) {
    evictionPoolEntry *pool = EvictionPoolLRU;
    while (1) {
        unsigned long total_keys = 0;
        for (int i = 0; i < server.dbnum; i++) {
            keyspaceDb *db = server.db + i;
            dict *d = (server.maxmemory_policy & MAXMEMORY_FLAG_ALLKEYS) ? db->dict : db->expires;
            unsigned long keys = dictSize(d);
            if (keys != 0) {
                evictionPoolPopulate(i, d, db->dict, pool);
                total_keys += keys;
            }
        }
        if (!total_keys) return NULL;

        // From the best candidate down; skip keys that vanished meanwhile.
        for (int k = EVPOOL_SIZE - 1; k >= 0; k--) {
            if (pool[k].key == NULL) continue;
            keyspaceDb *db = server.db + pool[k].dbid;
            dict *d = (server.maxmemory_policy & MAXMEMORY_FLAG_ALLKEYS) ? db->dict : db->expires;
            dictEntry *de = dictFind(d, pool[k].key);
            sds key = pool[k].key;
            int is_cached = key == pool[k].cached;
            pool[k].key = NULL;
            pool[k].idle = 0;
            if (de) {
                *bestdbid = pool[k].dbid;
                *owned = !is_cached;
                return key;
            }
            if (!is_cached) sdsfree(key);
        }
        // Every candidate was a ghost: fill the pool again.
    }
}

// A random key of the next non-empty database in round-robin order.
static sds evictionPickRandom(int *bestdbid) {
    for (int i = 0; i < server.dbnum; i++) {
        int j = (int)((++next_db) % (unsigned int)server.dbnum);
        keyspaceDb *db = server.db + j;
        dict *d = (server.maxmemory_policy == MAXMEMORY_ALLKEYS_RANDOM) ? db->dict : db->expires;
        if (dictSize(d) != 0) {
            dictEntry *de = dictGetRandomKey(d);
            *bestdbid = j;
            return (sds)dictGetKey(de);
        }
    }
    return NULL;
}

int performEvictions(void) {
    if (!isSafeToPerformEvictions()) return EVICT_OK;

    int keys_freed = 0;
    size_t mem_reported, mem_tofree;
    // Signed: under lazy freeing memory may even grow while keys are
    // unlinked, and a wrapped total must not end the loop early.
    long long mem_freed = 0;
    int slaves = server.slaves ? (int)listLength(server.slaves) : 0;
    int result = EVICT_FAIL;

    if (getMaxmemoryState(&mem_reported, NULL, &mem_tofree, NULL) == C_OK) return EVICT_OK;
    if (server.maxmemory_policy == MAXMEMORY_NO_EVICTION) return EVICT_FAIL;

    unsigned long eviction_time_limit_us = evictionTimeLimitUs();
    long long cycle_start = mstime();
    monotime evictionTimer = getMonotonicUs();

    while (mem_freed < (long long)mem_tofree) {
        int bestdbid = 0, owned = 0;
        sds bestkey;

        if (server.maxmemory_policy & (MAXMEMORY_FLAG_LRU | MAXMEMORY_FLAG_LFU) ||
            server.maxmemory_policy == MAXMEMORY_VOLATILE_TTL) {
            bestkey = evictionPickFromPool(&bestdbid, &owned);
        } else {
            bestkey = evictionPickRandom(&bestdbid);
        }
        if (bestkey == NULL) goto cant_free;

        {
            keyspaceDb *db = server.db + bestdbid;
            robj *keyobj = createStringObject(bestkey, sdslen(bestkey));
            if (owned) sdsfree(bestkey);
            propagateExpire(db, keyobj, server.lazyfree_lazy_eviction);

            // Only what the deletion frees counts; propagation buffers do not.
            long long delta = (long long)zmalloc_used_memory();
            long long del_start = server.latency_monitor_threshold ? mstime() : 0;
            dbGenericDelete(db, keyobj, server.lazyfree_lazy_eviction);
            latencyAddSampleIfNeeded("eviction-del", mstime() - del_start);
            delta -= (long long)zmalloc_used_memory();
            mem_freed += delta;
            server.stat_evictedkeys++;
            signalModifiedKey(NULL, db, keyobj);
            notifyKeyspaceEvent(NOTIFY_EVICTED, "evicted", keyobj, db->id);
            decrRefCount(keyobj);
            keys_freed++;
        }

        if (keys_freed % 16 == 0) {
            if (slaves) flushSlavesOutputBuffers();
            // The lazy-free thread frees memory on its own: check the real
            // state rather than our count.
            if (server.lazyfree_lazy_eviction && getMaxmemoryState(NULL, NULL, NULL, NULL) == C_OK) break;
            if (elapsedUsSince(evictionTimer) > eviction_time_limit_us) {
                startEvictionTimeProc();
                break;
            }
        }
    }
    result = isEvictionProcRunning ? EVICT_RUNNING : EVICT_OK;

cant_free:
    if (result == EVICT_FAIL) {
        // Nothing evictable: memory may still come back from pending lazy
        // frees; wait for them within the time budget.
        if (bioPendingJobsOfType(BIO_LAZY_FREE)) {
            long long wait_start = mstime();
            while (elapsedUsSince(evictionTimer) < eviction_time_limit_us) {
                // The pending count is read before the memory state: when
                // the last job finished, the check below already sees what
                // it freed, so a free that ends during the sleep is not
                // mistaken for a failure.
                unsigned long long pending = bioPendingJobsOfType(BIO_LAZY_FREE);
                if (getMaxmemoryState(NULL, NULL, NULL, NULL) == C_OK) {
                    result = EVICT_OK;
                    break;
                }
                if (!pending) break;
                sleepMicroseconds(eviction_time_limit_us < 1000 ? eviction_time_limit_us : 1000);
            }
            latencyAddSampleIfNeeded("eviction-lazyfree", mstime() - wait_start);
        }
    }
    latencyAddSampleIfNeeded("eviction-cycle", mstime() - cycle_start);
    return result;
}
