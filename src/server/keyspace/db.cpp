// The keyspace: lookups with expiry on access, adding, overwriting and
// deleting keys, TTLs, the change signals, random keys and the operations on
// whole databases (empty, swap, backup).

#include "server/keyspace/db.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/keys.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/net/clientcmd.h"
#include "server/process/latency.h"
#include "server/net/blocked.h"
#include "server/commands/multi.h"
#include "server/net/tracking.h"
#include "server/objects/sharedobjects.h"

void (*keyspacePropagateHook)(keldoCommand *cmd, int dbid, robj **argv, int argc, int targets) = NULL;

// ---------------------------------------------------------------------------
// Expiry on access.

long long keyspaceNow(void) {
    // A script sees the time it started at, so that a key cannot expire in
    // the middle of it (its replicas run it at another time).
    if (server.lua_caller) return server.lua_time_snapshot;
    // While a command runs, time stands still at the cached clock so that a
    // key cannot expire between two lookups of the same command.
    if (server.fixed_time_expire > 0) return server.mstime;
    return mstime();
}

// keyIsExpired for the key's entry of the expires dict.
static int expiresEntryIsExpired(dictEntry *de) {
    long long when = dictGetSignedIntegerVal(de);
    if (when < 0) return 0;
    if (server.loading) return 0;
    return keyspaceNow() > when;
}

int keyIsExpired(keyspaceDb *db, robj *key) {
    if (dictSize(db->expires) == 0) return 0;
    dictEntry *de = dictFind(db->expires, key->ptr);
    return de != NULL && expiresEntryIsExpired(de);
}

// Deletes a key found expired; 1 when it did. A replica waits for its
// master's DEL; while clients are paused the dataset must not change, so
// the key stays (and reads treat it as gone).
static int deleteExpiredKeyIfAllowed(keyspaceDb *db, robj *key) {
    if (server.masterhost != NULL) return 0;
    if (checkClientPauseTimeoutAndReturnIfPaused()) return 0;
    deleteExpiredKeyAndPropagate(db, key);
    return 1;
}

int expireIfNeeded(keyspaceDb *db, robj *key) {
    if (!keyIsExpired(db, key)) return 0;
    deleteExpiredKeyIfAllowed(db, key);
    return 1;
}

void deleteExpiredKeyAndPropagate(keyspaceDb *db, robj *keyobj) {
    monotime start = server.latency_monitor_threshold ? getMonotonicUs() : 0;
    dbGenericDelete(db, keyobj, server.lazyfree_lazy_expire);
    if (server.latency_monitor_threshold)
        latencyAddSampleIfNeeded("expire-del", (long long)(getMonotonicUs() - start) / 1000);
    notifyKeyspaceEvent(NOTIFY_EXPIRED, "expired", keyobj, db->id);
    signalModifiedKey(NULL, db, keyobj);
    propagateExpire(db, keyobj, server.lazyfree_lazy_expire);
    server.stat_expiredkeys++;
}

void propagateExpire(keyspaceDb *db, robj *key, int lazy) {
    robj *argv[2];
    argv[0] = lazy ? shared.unlink : shared.del;
    argv[1] = key;
    incrRefCount(argv[0]);
    incrRefCount(argv[1]);

    // Expiry must reach the replicas even while a module call has turned
    // replication off for its own commands.
    int prev_replication_allowed = server.replication_allowed;
    server.replication_allowed = 1;
    if (keyspacePropagateHook)
        keyspacePropagateHook(server.delCommand, db->id, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    propagate(server.delCommand, db->id, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    server.replication_allowed = prev_replication_allowed;

    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

// ---------------------------------------------------------------------------
// Lookups.

// Refreshes the access stamp of a value being accessed. Not while a fork
// child runs: the stamp alone would copy the page of the child's snapshot.
static inline void touchValue(robj *val) {
    if (server.child_pid != -1) return;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) {
        updateLFU(val);
    } else {
        val->lru = LRU_CLOCK();
    }
}

// expireIfNeeded with its first check inline: a database without volatile
// keys has nothing to expire, and the lookups below pay no call for it.
static inline int expireIfNeededFast(keyspaceDb *db, robj *key) {
    return dictSize(db->expires) != 0 && expireIfNeeded(db, key);
}

robj *lookupKey(keyspaceDb *db, robj *key, int flags) {
    dictEntry *de = dictFind(db->dict, key->ptr);
    if (de == NULL) return NULL;
    robj *val = (robj *)dictEntryVal(de);
    if (!(flags & LOOKUP_NOTOUCH)) touchValue(val);
    return val;
}

// On a replica an expired key is hidden only from read-only commands of
// ordinary clients; the master link, write commands and internal callers
// still see the stored value.
static int replicaHidesExpiredKey(void) {
    client *c = server.current_client;
    return c != NULL && c != server.master && c->cmd != NULL && (c->cmd->flags & CMD_READONLY);
}

robj *lookupKeyReadWithFlags(keyspaceDb *db, robj *key, int flags) {
    if (expireIfNeededFast(db, key) == 1) {
        if (server.masterhost == NULL || replicaHidesExpiredKey()) goto keymiss;
    }
    {
        robj *val = lookupKey(db, key, flags);
        if (val == NULL) goto keymiss;
        server.stat_keyspace_hits++;
        return val;
    }

keymiss:
    if (!(flags & LOOKUP_NONOTIFY)) notifyKeyspaceEvent(NOTIFY_KEY_MISS, "keymiss", key, db->id);
    server.stat_keyspace_misses++;
    return NULL;
}

robj *lookupKeyRead(keyspaceDb *db, robj *key) { return lookupKeyReadWithFlags(db, key, LOOKUP_NONE); }

robj *lookupKeyWriteWithFlags(keyspaceDb *db, robj *key, int flags) {
    expireIfNeededFast(db, key);
    return lookupKey(db, key, flags);
}

robj *lookupKeyWrite(keyspaceDb *db, robj *key) { return lookupKeyWriteWithFlags(db, key, LOOKUP_NONE); }

robj *lookupKeyWriteEntry(keyspaceDb *db, robj *key, dictEntry **entry) {
    expireIfNeededFast(db, key);
    *entry = dictFind(db->dict, key->ptr);
    if (*entry == NULL) return NULL;
    robj *val = (robj *)dictEntryVal(*entry);
    touchValue(val);
    return val;
}

// The text of a string value, which reading the value goes on to (its
// length in the sds header) and so does replacing it (the header and the
// allocator's word before it, on freeing).
static void prefetchValueText(const void *val) {
    const robj *o = (const robj *)val;
    if (o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_RAW) {
        __builtin_prefetch((const char *)o->ptr - 16);
        __builtin_prefetch(o->ptr);
    }
}

// The data set's level (0, DB_PREFETCH_LARGE_VALUES or DB_PREFETCH_BIG) as
// last worked out by dbRefreshPrefetchLevel.
static int prefetch_data_level = 0;

void dbRefreshPrefetchLevel(void) {
    size_t fixed = server.initial_memory_usage;
    for (int j = 0; j < CLIENT_TYPE_COUNT; j++) fixed += server.stat_clients_type_memory[j];
    size_t used = zmalloc_used_memory(), data = used > fixed ? used - fixed : 0;
    prefetch_data_level = data >= DB_PREFETCH_BIG_BYTES   ? DB_PREFETCH_BIG
                          : data >= DB_PREFETCH_MIN_BYTES ? DB_PREFETCH_LARGE_VALUES
                                                          : 0;
}

int dbPrefetchUseful(keyspaceDb *db) {
    unsigned long keys = dictSize(db->dict);
    if (keys >= DB_PREFETCH_MIN_KEYS) return DB_PREFETCH_BIG;
    return keys < 2 ? 0 : prefetch_data_level;
}

void dbPrefetchKeys(keyspaceDb *db, const char *const *keys, const size_t *lens, int n) {
    // The keys are hashed here as the keyspace dict hashes its sds keys.
    if (db->dict->type->hashFunction != dictSdsHash) return;
    if (n > DICT_PREFETCH_MAX) n = DICT_PREFETCH_MAX;
    uint64_t hashes[DICT_PREFETCH_MAX];
    for (int j = 0; j < n; j++) hashes[j] = dictGenHashFunction(keys[j], (int)lens[j]);
    dictPrefetch(db->dict, hashes, n, prefetchValueText);
}

// ---------------------------------------------------------------------------
// Writing.

// Entries whose value is hosted (see createHostedStringObject) live inside
// their value's allocation: such an entry is never given another value, it
// is swapped for a new one in the same place of its chain, and the TTL entry,
// which shares the key sds, is pointed at the new entry's key before the old
// value (and with it the old key) can be freed.

// The key's TTL entry, if any, takes newkey (the same bytes) in place of
// oldkey, the key sds of an entry being replaced.
static void expiresRepointKey(keyspaceDb *db, sds oldkey, sds newkey) {
    if (dictSize(db->expires) == 0) return;
    dictEntry **ref = dictFindEntryRefByPtrAndHash(db->expires, oldkey, dictGetHash(db->expires, oldkey));
    if (ref == NULL) return;
    dictEntry *de = (dictEntry *)((uintptr_t)*ref & ~(uintptr_t)DICT_ENTRY_FLAGS);
    de->key = newkey;
}

// Puts newde in de's place (de is left unlinked, nothing freed).
static void dbReplaceEntry(keyspaceDb *db, dictEntry *de, dictEntry *newde) {
    int replaced = dictReplaceEntry(db->dict, de, newde);
    serverAssert(replaced == DICT_OK);
    expiresRepointKey(db, (sds)dictGetKey(de), (sds)dictGetKey(newde));
}

// Releases old, a value no longer stored under key, as a deletion would:
// through freeObjAsync under lazyfree-lazy-server-del, else through the
// dict's value destructor.
static inline void dbReleaseOldValue(keyspaceDb *db, robj *key, robj *old) {
    if (server.lazyfree_lazy_server_del) {
        freeObjAsync(key, old);
    } else {
        dictEntry auxentry = {};
        auxentry.v.val = old;
        dictFreeVal(db->dict, &auxentry);
    }
}

// Frees an unlinked entry that is not hosted, without its value.
static void dbFreeEntryWithoutValue(keyspaceDb *db, dictEntry *de) {
    de->v.val = NULL;
    dictFreeUnlinkedEntry(db->dict, de);
}

// A new hosted value for key with val's bytes and the access stamp stamp.
static robj *dbCreateHosted(sds key, robj *val, unsigned stamp) {
    return createHostedStringObject(key, sdslen(key), (const char *)val->ptr, sdslen((sds)val->ptr), stamp);
}

// dbAdoptValue for a hosted val.
static __attribute__((noinline)) robj *dbPlainCopyOfHosted(robj *val) {
    robj *copy = createEmbeddedStringObject((const char *)val->ptr, sdslen((sds)val->ptr));
    copy->lru = val->lru;
    decrRefCount(val);
    return copy;
}

// Takes over the reference to val, a value that is to be stored under a
// key in a plain entry: a hosted value belongs to its own key, so it is
// replaced by a plain copy.
static inline robj *dbAdoptValue(robj *val) {
    if (__builtin_expect(objectIsHosted(val), 0)) return dbPlainCopyOfHosted(val);
    return val;
}

// Adds key at position (from dictFindPositionForInsert) with val, taking
// over the reference to val; returns the value stored. A hosted val (a
// value moving from another key) is stored as a hosted copy.
static robj *dbAddAtPosition(keyspaceDb *db, sds key, void *position, robj *val, int host) {
    if (host && objectCanBeHosted(val, sdslen(key))) {
        robj *o = dbCreateHosted(key, val, val->lru);
        decrRefCount(val);
        dictInsertHostedAtPosition(db->dict, hostedObjectEntry(o), position);
        return o;
    }
    val = dbAdoptValue(val);
    dictEntry *de = dictInsertAtPositionCopyKey(db->dict, key, position);
    dictSetVal(db->dict, de, val);
    return val;
}

void dbAdd(keyspaceDb *db, robj *key, robj *val) {
    // The table gets its own copy of the key, inside the entry when short.
    void *position = dictFindPositionForInsert(db->dict, key->ptr, NULL);
    serverAssertWithInfo(NULL, key, position != NULL);
    val = dbAddAtPosition(db, (sds)key->ptr, position, val, objectIsHosted(val));
    signalKeyAsReady(db, key, val->type);
    if (server.cluster_enabled) slotToKeyAdd((sds)key->ptr);
}

robj *dbAddKSFLoad(keyspaceDb *db, sds key, robj *val) {
    void *position = dictFindPositionForInsert(db->dict, key, NULL);
    if (position == NULL) return NULL;
    val = dbAddAtPosition(db, key, position, val, val->refcount == 1);
    if (server.cluster_enabled) slotToKeyAdd(key);
    return val;
}

// dbSetValue for a hosted entry: the entry lives in the old value's
// allocation, so a plain one takes its place before the old value can go.
static __attribute__((noinline)) void dbSetValueOverHosted(keyspaceDb *db, robj *key, dictEntry *de,
                                                           robj *val) {
    robj *old = (robj *)dictEntryVal(de);
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) val->lru = old->lru;
    dictEntry *newde = dictCreateEntryCopyKey(db->dict, dictGetKey(de));
    dictSetVal(db->dict, newde, val);
    dbReplaceEntry(db, de, newde);
    dbReleaseOldValue(db, key, old);
}

// Gives the entry de of key the value val (the reference is taken over)
// and releases the old value. The TTL is kept.
static void dbSetValue(keyspaceDb *db, robj *key, dictEntry *de, robj *val) {
    val = dbAdoptValue(val);
    if (__builtin_expect(dictEntryIsHosted(de), 0)) return dbSetValueOverHosted(db, key, de, val);
    robj *old = (robj *)de->v.val;
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) val->lru = old->lru;
    if (old->type == OBJ_MODULE) moduleNotifyKeyUnlink(key, old);
    dictSetVal(db->dict, de, val);
    dbReleaseOldValue(db, key, old);
}

// Gives the entry de of key a hosted copy of val's bytes (val itself is
// not referenced). The TTL is kept. REQUIRES: objectCanBeHosted(val).
static void dbSetHostedValue(keyspaceDb *db, robj *key, dictEntry *de, robj *val) {
    robj *old = (robj *)dictEntryVal(de);
    unsigned stamp = (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) ? old->lru : val->lru;
    size_t len = sdslen((sds)val->ptr);
    if (dictEntryIsHosted(de) && old->refcount == 1 && sdslen((sds)old->ptr) == len) {
        // Nobody else sees old: its bytes are rewritten where they are.
        memmove(old->ptr, val->ptr, len);
        old->lru = stamp;
        return;
    }
    if (old->type == OBJ_MODULE) moduleNotifyKeyUnlink(key, old);
    robj *o = dbCreateHosted((sds)dictGetKey(de), val, stamp);
    dbReplaceEntry(db, de, hostedObjectEntry(o));
    if (!dictEntryIsHosted(de)) dbFreeEntryWithoutValue(db, de);
    dbReleaseOldValue(db, key, old);
}

void dbOverwrite(keyspaceDb *db, robj *key, robj *val) {
    dictEntry *de = dictFind(db->dict, key->ptr);
    serverAssertWithInfo(NULL, key, de != NULL);
    dbSetValue(db, key, de, val);
}

void dbOverwriteEntry(keyspaceDb *db, robj *key, dictEntry *entry, robj *val) {
    serverAssertWithInfo(NULL, key, entry != NULL);
    dbSetValue(db, key, entry, val);
}

// genericSetKey; host: store a hosted copy of val when it can be one.
static void setKeyInternal(client *c, keyspaceDb *db, robj *key, robj *val, int keepttl, int signal,
                           int host) {
    // One search of expires serves the expiry check and, below, dropping
    // the TTL: a key without an entry there has nothing to expire or drop.
    dictEntry *ttl = dictSize(db->expires) > 0 ? dictFind(db->expires, key->ptr) : NULL;
    int has_ttl = ttl != NULL && !(expiresEntryIsExpired(ttl) && deleteExpiredKeyIfAllowed(db, key));
    // A value that is hosted elsewhere (another key's) is never shared.
    host = objectCanBeHosted(val, sdslen((sds)key->ptr)) && (host || objectIsHosted(val));
    // The write lookup, the add or the overwrite share one hash-table
    // search; a new entry holds its own copy of the key.
    dictEntry *existing = NULL;
    void *position = dictFindPositionForInsert(db->dict, key->ptr, &existing);
    if (position != NULL) {
        // The database's reference (released at once for a hosted copy).
        incrRefCount(val);
        dbAddAtPosition(db, (sds)key->ptr, position, val, host);
        signalKeyAsReady(db, key, val->type);
        if (server.cluster_enabled) slotToKeyAdd((sds)key->ptr);
    } else {
        serverAssertWithInfo(NULL, key, existing != NULL);
        touchValue((robj *)dictEntryVal(existing)); // an LFU counter carries over
        if (host) {
            dbSetHostedValue(db, key, existing, val);
        } else {
            incrRefCount(val);
            dbSetValue(db, key, existing, val);
        }
    }
    // The key exists now: drop the TTL without asserting it again.
    if (!keepttl && has_ttl) dictDelete(db->expires, key->ptr);
    if (signal) signalModifiedKey(c, db, key);
}

void genericSetKey(client *c, keyspaceDb *db, robj *key, robj *val, int keepttl, int signal) {
    setKeyInternal(c, db, key, val, keepttl, signal, 0);
}

void setKey(client *c, keyspaceDb *db, robj *key, robj *val) { genericSetKey(c, db, key, val, 0, 1); }

void setStringKey(client *c, keyspaceDb *db, robj *key, robj *val, int keepttl) {
    setKeyInternal(c, db, key, val, keepttl, 1, 1);
}

robj *dbUnshareStringValue(keyspaceDb *db, robj *key, robj *o) {
    serverAssert(o->type == OBJ_STRING);
    if (o->refcount != 1 || o->encoding != OBJ_ENCODING_RAW) {
        robj *decoded = getDecodedObject(o);
        o = createRawStringObject((char *)decoded->ptr, sdslen((sds)decoded->ptr));
        decrRefCount(decoded);
        dbOverwrite(db, key, o);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Deleting.

int dbGenericDelete(keyspaceDb *db, robj *key, int lazy) {
    // The expires entry shares the key sds with the main dict, so it goes
    // first and frees nothing.
    if (dictSize(db->expires) > 0) dictDelete(db->expires, key->ptr);
    dictEntry *de = dictUnlink(db->dict, key->ptr);
    if (de == NULL) return 0;
    robj *val = (robj *)dictEntryVal(de);
    if (val->type == OBJ_MODULE) moduleNotifyKeyUnlink(key, val);
    if (!lazy) {
        dictFreeUnlinkedEntry(db->dict, de);
    } else {
        // The value goes its own way (the lazy-free thread when costly);
        // a plain entry keeps only the key to free, a hosted one goes with
        // its value.
        int hosted = dictEntryIsHosted(de);
        freeObjAsync(key, val);
        if (!hosted) dbFreeEntryWithoutValue(db, de);
    }
    if (server.cluster_enabled) slotToKeyDel((sds)key->ptr);
    return 1;
}

int dbSyncDelete(keyspaceDb *db, robj *key) { return dbGenericDelete(db, key, 0); }

int dbDelete(keyspaceDb *db, robj *key) { return dbGenericDelete(db, key, server.lazyfree_lazy_server_del); }

// ---------------------------------------------------------------------------
// TTL.

long long getExpire(keyspaceDb *db, robj *key) {
    dictEntry *de;
    if (dictSize(db->expires) == 0 || (de = dictFind(db->expires, key->ptr)) == NULL) return -1;
    serverAssertWithInfo(NULL, key, dictFind(db->dict, key->ptr) != NULL);
    return dictGetSignedIntegerVal(de);
}

long long expireRemainingMs(long long when) {
    long long ms;
    return __builtin_sub_overflow(when, mstime(), &ms) ? LLONG_MIN : ms;
}

void setExpire(client *c, keyspaceDb *db, robj *key, long long when) {
    dictEntry *kde = dictFind(db->dict, key->ptr);
    serverAssertWithInfo(NULL, key, kde != NULL);
    // The expires entry reuses the key sds owned by the main dict.
    dictEntry *de = dictAddOrFind(db->expires, dictGetKey(kde));
    dictSetSignedIntegerVal(de, when);

    int writable_slave = server.masterhost && server.repl_slave_ro == 0;
    if (c && writable_slave && !(c->flags & CLIENT_MASTER)) rememberSlaveKeyWithExpire(db, key);
}

int removeExpire(keyspaceDb *db, robj *key) {
    if (dictSize(db->expires) == 0) return 0;
    serverAssertWithInfo(NULL, key, dictFind(db->dict, key->ptr) != NULL);
    return dictDelete(db->expires, key->ptr) == DICT_OK;
}

// ---------------------------------------------------------------------------
// Signals.

void signalModifiedKey(client *c, keyspaceDb *db, robj *key) {
    if (dictSize(db->watched_keys) != 0) touchWatchedKey(db, key);
    trackingInvalidateKey(c, key, 1);
    moduleNotifyKeyModified(db, key);
}

// The databases a flush of dbnum (-1 all) concerns: *start to *end.
static void flushedDbRange(int dbnum, int *start, int *end) {
    *start = dbnum == -1 ? 0 : dbnum;
    *end = dbnum == -1 ? server.dbnum - 1 : dbnum;
}

void signalFlushedDb(int dbid, int async) {
    int startdb, enddb;
    flushedDbRange(dbid, &startdb, &enddb);
    for (int j = startdb; j <= enddb; j++) {
        touchAllWatchedKeysInDb(&server.db[j], NULL);
        moduleNotifyKeyModified(&server.db[j], NULL);
    }
    trackingInvalidateKeysOnFlush(async);
}

// ---------------------------------------------------------------------------
// Random key.

// Picks a key whose TTL has passed but that cannot be deleted now (a
// replica, or a client pause) at most this many times before returning it
// anyway, so that the loop ends when every key is logically expired.
#define RANDOMKEY_MAX_EXPIRED_TRIES 100

robj *dbRandomKey(keyspaceDb *db) {
    int maxtries = RANDOMKEY_MAX_EXPIRED_TRIES;
    int allvolatile = dictSize(db->dict) == dictSize(db->expires);

    while (1) {
        dictEntry *de = dictGetFairRandomKey(db->dict);
        if (de == NULL) return NULL;

        sds key = (sds)dictGetKey(de);
        robj *keyobj = createStringObject(key, sdslen(key));
        if (dictFind(db->expires, key)) {
            // On a replica, or while clients are paused, an expired key is
            // reported but not removed: when every key is volatile they may
            // all be logically expired, so after enough tries return this
            // one rather than loop forever.
            if (allvolatile && (server.masterhost != NULL || checkClientPauseTimeoutAndReturnIfPaused()) &&
                --maxtries == 0)
                return keyobj;
            if (expireIfNeeded(db, keyobj)) {
                decrRefCount(keyobj);
                // The key may have been deleted: refresh the "all volatile"
                // test for the next pick.
                allvolatile = dictSize(db->dict) == dictSize(db->expires);
                continue;
            }
        }
        return keyobj;
    }
}

// ---------------------------------------------------------------------------
// Whole databases.

int selectDb(client *c, int id) {
    if (id < 0 || id >= server.dbnum) return C_ERR;
    c->db = &server.db[id];
    return C_OK;
}

void dbCreateKeyTables(keyspaceDb *db) {
    db->dict = dictCreate(&keyspaceDictType, NULL);
    db->expires = dictCreate(&expireDictType, NULL);
}

void dbInit(keyspaceDb *db, int id) {
    dbCreateKeyTables(db);
    db->blocking_keys = dictCreate(&objectKeyListDictType, NULL);
    db->ready_keys = dictCreate(&objectSetDictType, NULL);
    db->watched_keys = dictCreate(&objectKeyListDictType, NULL);
    db->id = id;
    db->avg_ttl = 0;
    db->expires_cursor = 0;
    db->defrag_later = listCreate();
    db->defrag_later->free = (void (*)(void *))sdsfree;
}

long long dbTotalServerKeyCount(void) {
    long long total = 0;
    for (int j = 0; j < server.dbnum; j++) total += dictSize(server.db[j].dict);
    return total;
}

long long emptyDbStructure(keyspaceDb *dbarray, int dbnum, int async, void(callback)(void *)) {
    long long removed = 0;
    int startdb, enddb;
    flushedDbRange(dbnum, &startdb, &enddb);
    for (int j = startdb; j <= enddb; j++) {
        removed += dictSize(dbarray[j].dict);
        if (async) {
            emptyDbAsync(&dbarray[j]);
        } else {
            dictEmpty(dbarray[j].dict, callback);
            dictEmpty(dbarray[j].expires, callback);
        }
        dbarray[j].avg_ttl = 0;
        dbarray[j].expires_cursor = 0;
    }
    return removed;
}

long long emptyDb(int dbnum, int flags, void(callback)(void *)) {
    int async = (flags & EMPTYDB_ASYNC);
    if (dbnum < -1 || dbnum >= server.dbnum) {
        errno = EINVAL;
        return -1;
    }
    KeldoModuleFlushInfo fi = {1, !async, dbnum};
    moduleFireServerEvent(KELDOMODULE_EVENT_FLUSHDB, KELDOMODULE_SUBEVENT_FLUSHDB_START, &fi);

    // Watchers and tracking are told while the keys still exist, so that
    // only keys that really existed count as touched.
    signalFlushedDb(dbnum, async);
    long long removed = emptyDbStructure(server.db, dbnum, async, callback);
    if (server.cluster_enabled) slotToKeyFlush(async);
    if (dbnum == -1) flushSlaveKeysWithExpireList();

    moduleFireServerEvent(KELDOMODULE_EVENT_FLUSHDB, KELDOMODULE_SUBEVENT_FLUSHDB_END, &fi);
    return removed;
}

dbBackup *backupDb(void) {
    dbBackup *backup = (dbBackup *)zmalloc(sizeof(dbBackup));
    backup->dbarray = (keyspaceDb *)zmalloc(sizeof(keyspaceDb) * server.dbnum);
    for (int i = 0; i < server.dbnum; i++) {
        backup->dbarray[i] = server.db[i];
        dbCreateKeyTables(&server.db[i]);
    }
    backup->slots_to_keys = NULL;
    memset(backup->slots_keys_count, 0, sizeof(backup->slots_keys_count));
    if (server.cluster_enabled) slotToKeyBackup(&backup->slots_to_keys, backup->slots_keys_count);
    moduleFireServerEvent(KELDOMODULE_EVENT_REPL_BACKUP, KELDOMODULE_SUBEVENT_REPL_BACKUP_CREATE, NULL);
    return backup;
}

void restoreDbBackup(dbBackup *backup) {
    for (int i = 0; i < server.dbnum; i++) {
        serverAssert(dictSize(server.db[i].dict) == 0);
        serverAssert(dictSize(server.db[i].expires) == 0);
        dictRelease(server.db[i].dict);
        dictRelease(server.db[i].expires);
        server.db[i] = backup->dbarray[i];
    }
    if (server.cluster_enabled) slotToKeyRestore(backup->slots_to_keys, backup->slots_keys_count);
    zfree(backup->dbarray);
    zfree(backup);
    moduleFireServerEvent(KELDOMODULE_EVENT_REPL_BACKUP, KELDOMODULE_SUBEVENT_REPL_BACKUP_RESTORE, NULL);
}

void discardDbBackup(dbBackup *backup, int flags, void(callback)(void *)) {
    int async = (flags & EMPTYDB_ASYNC);
    emptyDbStructure(backup->dbarray, -1, async, callback);
    for (int i = 0; i < server.dbnum; i++) {
        dictRelease(backup->dbarray[i].dict);
        dictRelease(backup->dbarray[i].expires);
    }
    if (server.cluster_enabled) slotToKeyFreeIndex(backup->slots_to_keys, async);
    zfree(backup->dbarray);
    zfree(backup);
    moduleFireServerEvent(KELDOMODULE_EVENT_REPL_BACKUP, KELDOMODULE_SUBEVENT_REPL_BACKUP_DISCARD, NULL);
}

int dbSwapDatabases(long id1, long id2) {
    if (id1 < 0 || id1 >= server.dbnum || id2 < 0 || id2 >= server.dbnum) return C_ERR;
    if (id1 == id2) return C_OK;
    keyspaceDb aux = server.db[id1];
    keyspaceDb *db1 = &server.db[id1], *db2 = &server.db[id2];

    // Only the data moves: blocked clients, ready keys and watchers stay with
    // the database number their clients selected.
    db1->dict = db2->dict;
    db1->expires = db2->expires;
    db1->avg_ttl = db2->avg_ttl;
    db1->expires_cursor = db2->expires_cursor;
    db2->dict = aux.dict;
    db2->expires = aux.expires;
    db2->avg_ttl = aux.avg_ttl;
    db2->expires_cursor = aux.expires_cursor;

    scanDatabaseForReadyLists(db1);
    touchAllWatchedKeysInDb(db1, db2);
    scanDatabaseForReadyLists(db2);
    touchAllWatchedKeysInDb(db2, db1);
    moduleNotifyKeyModified(db1, NULL);
    moduleNotifyKeyModified(db2, NULL);
    return C_OK;
}

void scanDatabaseForReadyLists(keyspaceDb *db) {
    if (dictSize(db->blocking_keys) == 0) return;
    dictIterator *di = dictGetSafeIterator(db->blocking_keys);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        robj *key = (robj *)dictGetKey(de);
        robj *value = lookupKey(db, key, LOOKUP_NOTOUCH);
        if (value) signalKeyAsReady(db, key, value->type);
    }
    dictReleaseIterator(di);
}
