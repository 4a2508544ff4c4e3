// Key expiry: the active sampling cycle and expiry of keys written on a
// writable replica. The TTL commands are in expire_commands.cpp.

#include "server/keyspace/expire.h"

#include <climits>

#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/ustime.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/net/clientcmd.h"
#include "server/process/latency.h"

// ---------------------------------------------------------------------------
// Active expiry.

// State kept between calls of the cycle.
static unsigned int current_db = 0;   // next database to test (grows only)
static int timelimit_exit = 0;        // the previous cycle hit its time limit
static long long last_fast_cycle = 0; // start (monotonic us) of the last fast cycle

int activeExpireCycleTryExpire(keyspaceDb *db, dictEntry *de, long long now) {
    long long t = dictGetSignedIntegerVal(de);
    if (now > t) {
        sds key = (sds)dictGetKey(de);
        robj *keyobj = createStringObject(key, sdslen(key));
        deleteExpiredKeyAndPropagate(db, keyobj);
        decrRefCount(keyobj);
        return 1;
    }
    return 0;
}

void activeExpireCycle(int type) {
    unsigned long effort = server.active_expire_effort - 1; // 0..9
    unsigned long config_keys_per_loop =
        ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP + ACTIVE_EXPIRE_CYCLE_KEYS_PER_LOOP / 4 * effort;
    unsigned long config_cycle_fast_duration =
        ACTIVE_EXPIRE_CYCLE_FAST_DURATION + ACTIVE_EXPIRE_CYCLE_FAST_DURATION / 4 * effort;
    unsigned long config_cycle_slow_time_perc = ACTIVE_EXPIRE_CYCLE_SLOW_TIME_PERC + 2 * effort;
    unsigned long config_cycle_acceptable_stale = ACTIVE_EXPIRE_CYCLE_ACCEPTABLE_STALE - effort;

    int dbs_per_call = CRON_DBS_PER_CALL;

    // The dataset must not change while clients are paused.
    if (checkClientPauseTimeoutAndReturnIfPaused()) return;

    // A fast cycle (one chance per event-loop pass) is worth running only
    // when the last cycle ran out of time or the share of stale keys is
    // above the acceptable level; this is decided before reading the clock.
    if (type == ACTIVE_EXPIRE_CYCLE_FAST && !timelimit_exit &&
        server.stat_expired_stale_perc < config_cycle_acceptable_stale)
        return;

    // Time limits and durations use the monotonic clock: a step of the wall
    // clock must neither stop the cycles nor let one run unbounded.
    long long start = (long long)getMonotonicUs(), timelimit, elapsed;

    if (type == ACTIVE_EXPIRE_CYCLE_FAST) {
        // Never more often than once per two of its own durations.
        if (start < last_fast_cycle + (long long)config_cycle_fast_duration * 2) return;
        last_fast_cycle = start;
    }

    if (dbs_per_call > server.dbnum || timelimit_exit) dbs_per_call = server.dbnum;

    timelimit = config_cycle_slow_time_perc * 1000000 / server.hz / 100;
    if (timelimit <= 0) timelimit = 1;
    if (type == ACTIVE_EXPIRE_CYCLE_FAST) timelimit = config_cycle_fast_duration;
    timelimit_exit = 0;

    long total_sampled = 0, total_expired = 0;
    unsigned long iteration = 0;

    for (int j = 0; j < dbs_per_call && timelimit_exit == 0; j++) {
        unsigned long expired, sampled;
        keyspaceDb *db = server.db + (current_db % server.dbnum);
        // Advance first: a time-out resumes with the next database.
        current_db++;

        do {
            unsigned long num, slots;
            long long now, ttl_sum;
            int ttl_samples;
            iteration++;

            if ((num = dictSize(db->expires)) == 0) {
                db->avg_ttl = 0;
                break;
            }
            slots = dictSlots(db->expires);
            now = mstime();

            // A nearly empty table is not worth sampling: most buckets would
            // be empty. The resize cron will shrink it.
            if (slots > DICT_HT_INITIAL_SIZE && (num * 100 / slots < 1)) break;

            expired = 0;
            sampled = 0;
            ttl_sum = 0;
            ttl_samples = 0;
            if (num > config_keys_per_loop) num = config_keys_per_loop;

            // Walk buckets in cursor order; bound the empty buckets visited
            // to 20 per wanted key.
            unsigned long max_buckets = num * 20;
            unsigned long checked_buckets = 0;

            while (sampled < num && checked_buckets < max_buckets) {
                for (int table = 0; table < 2; table++) {
                    if (table == 1 && !dictIsRehashing(db->expires)) break;
                    unsigned long idx = db->expires_cursor;
                    idx &= db->expires->ht[table].sizemask;
                    dictEntry *de = db->expires->ht[table].table[idx];
                    long long ttl;

                    checked_buckets++;
                    while (de) {
                        // Take the next pointer first: this entry may be freed.
                        dictEntry *e = de;
                        de = dictEntryNext(de);
                        // Stored times may be anything a client or the
                        // master sent: keep the arithmetic defined.
                        if (__builtin_sub_overflow(dictGetSignedIntegerVal(e), now, &ttl)) ttl = -1;
                        if (activeExpireCycleTryExpire(db, e, now)) expired++;
                        if (ttl > 0) {
                            if (__builtin_add_overflow(ttl_sum, ttl, &ttl_sum)) ttl_sum = LLONG_MAX;
                            ttl_samples++;
                        }
                        sampled++;
                    }
                }
                db->expires_cursor++;
            }
            total_expired += expired;
            total_sampled += sampled;

            if (ttl_samples) {
                long long avg_ttl = ttl_sum / ttl_samples;
                if (db->avg_ttl == 0) db->avg_ttl = avg_ttl;
                db->avg_ttl = (db->avg_ttl / 50) * 49 + (avg_ttl / 50);
            }

            // Reading the clock is not free: check the time every 16 loops.
            if ((iteration & 0xf) == 0) {
                elapsed = (long long)getMonotonicUs() - start;
                if (elapsed > timelimit) {
                    timelimit_exit = 1;
                    server.stat_expired_time_cap_reached_count++;
                    break;
                }
            }
            // Go on with this database while many sampled keys were expired.
        } while (sampled == 0 || (expired * 100 / sampled) > config_cycle_acceptable_stale);
    }

    elapsed = (long long)getMonotonicUs() - start;
    server.stat_expire_cycle_time_used += elapsed;
    latencyAddSampleIfNeeded("expire-cycle", elapsed / 1000);

    double current_perc;
    if (total_sampled) {
        current_perc = (double)total_expired / total_sampled;
    } else {
        current_perc = 0;
    }
    server.stat_expired_stale_perc = (current_perc * 0.05) + (server.stat_expired_stale_perc * 0.95);
}

// ---------------------------------------------------------------------------
// Keys with a TTL written directly on a writable replica. The master never
// sends a DEL for them, so the replica expires them itself.

// key sds -> bitmap (u64) of the databases 0..63 where it got a TTL.
static dict *slaveKeysWithExpire = NULL;

void expireSlaveKeys(void) {
    if (slaveKeysWithExpire == NULL || dictSize(slaveKeysWithExpire) == 0) return;

    int cycles = 0, noexpire = 0;
    long long start = mstime();
    while (1) {
        dictEntry *de = dictGetRandomKey(slaveKeysWithExpire);
        sds keyname = (sds)dictGetKey(de);
        uint64_t dbids = dictGetUnsignedIntegerVal(de);
        uint64_t new_dbids = 0;

        int dbid = 0;
        while (dbids && dbid < server.dbnum) {
            if ((dbids & 1) != 0) {
                keyspaceDb *db = server.db + dbid;
                dictEntry *expire = dictFind(db->expires, keyname);
                int expired = 0;
                if (expire && activeExpireCycleTryExpire(server.db + dbid, expire, start)) expired = 1;
                // Still volatile and not yet expired: keep tracking it here.
                if (expire && !expired) {
                    noexpire++;
                    new_dbids |= (uint64_t)1 << dbid;
                }
            }
            dbid++;
            dbids >>= 1;
        }

        if (new_dbids)
            dictSetUnsignedIntegerVal(de, new_dbids);
        else
            dictDelete(slaveKeysWithExpire, keyname);

        cycles++;
        if (noexpire > 3) break;
        if ((cycles % 64) == 0 && mstime() - start > 1) break;
        if (dictSize(slaveKeysWithExpire) == 0) break;
    }
}

void rememberSlaveKeyWithExpire(keyspaceDb *db, robj *key) {
    if (slaveKeysWithExpire == NULL) slaveKeysWithExpire = dictCreate(&replicaExpireKeysDictType, NULL);
    if (db->id > 63) return;

    dictEntry *de = dictAddOrFind(slaveKeysWithExpire, key->ptr);
    // A new entry still holds the caller's sds: give it a copy of its own.
    if (de->key == key->ptr) {
        de->key = sdsdup((sds)key->ptr);
        dictSetUnsignedIntegerVal(de, 0);
    }
    uint64_t dbids = dictGetUnsignedIntegerVal(de);
    dbids |= (uint64_t)1 << db->id;
    dictSetUnsignedIntegerVal(de, dbids);
}

size_t getSlaveKeyWithExpireCount(void) {
    if (slaveKeysWithExpire == NULL) return 0;
    return dictSize(slaveKeysWithExpire);
}

void flushSlaveKeysWithExpireList(void) {
    if (slaveKeysWithExpire) {
        dictRelease(slaveKeysWithExpire);
        slaveKeysWithExpire = NULL;
    }
}

int checkAlreadyExpired(long long when) {
    // While loading, or on a replica, the key is kept with a past TTL: the
    // master's DEL (or the end of the load) decides.
    return (when <= mstime() && !server.loading && !server.masterhost);
}
