#pragma once
// The keyspace: the numbered databases of the server state and the one API
// through which commands, persistence, scripts and modules read and change
// keys.
//
// Invariants:
//  1. A key has a TTL exactly when it is present in `expires`; a key in
//     `expires` is always present in `dict`, and both share the same key sds
//     (owned by `dict`).
//  2. A value stored under a key holds one reference owned by the database.
//     A hosted value (createHostedStringObject) holds its key's entry and
//     is never stored under another key.
//  3. In cluster mode every key of database 0 is also in the slot-to-key
//     index (keys.cpp).
//
// Main thread only.

#include <cstdint>

#include "server/objects/object.h"
#include "server/process/server.h"

// Lookup flags.
#define LOOKUP_NONE 0
#define LOOKUP_NOTOUCH (1 << 0)  // do not refresh the access stamp
#define LOOKUP_NONOTIFY (1 << 1) // fire no "keymiss" event

// Flags of the emptying functions.
#define EMPTYDB_NO_FLAGS 0
#define EMPTYDB_ASYNC (1 << 0) // hand the dicts to the lazy-free thread

// Databases set aside during a diskless load.
typedef struct dbBackup {
    keyspaceDb *dbarray;       // copy of every database record
    struct rax *slots_to_keys; // the slot index (cluster mode)
    uint64_t slots_keys_count[CLUSTER_SLOTS];
} dbBackup;

// ---- Expiry on access.

// 1 when the key has a TTL that has passed (never while loading). "Now" is
// the cached clock while a command runs, else the wall clock.
int keyIsExpired(keyspaceDb *db, robj *key);
// 0 when the key is not expired. When expired returns 1 and, on a master
// outside a client pause, deletes the key and propagates the deletion.
int expireIfNeeded(keyspaceDb *db, robj *key);
// Deletes an expired key (lazily under lazyfree-lazy-expire), fires
// "expired", signals the key, propagates DEL/UNLINK and counts it.
void deleteExpiredKeyAndPropagate(keyspaceDb *db, robj *keyobj);
// Propagates {DEL or UNLINK, key} to the append-only file and replicas.
void propagateExpire(keyspaceDb *db, robj *key, int lazy);
// The millisecond clock expiry compares against (see keyIsExpired).
long long keyspaceNow(void);

// ---- Lookups. The returned value is borrowed from the database.

// The value or NULL; no expiry. Refreshes the access stamp unless
// LOOKUP_NOTOUCH or a fork child runs.
robj *lookupKey(keyspaceDb *db, robj *key, int flags);
// Read lookup: expiry, hit/miss statistics and the "keymiss" event.
robj *lookupKeyReadWithFlags(keyspaceDb *db, robj *key, int flags);
robj *lookupKeyRead(keyspaceDb *db, robj *key);
// Write lookup: expiry, no statistics, no events.
robj *lookupKeyWriteWithFlags(keyspaceDb *db, robj *key, int flags);
robj *lookupKeyWrite(keyspaceDb *db, robj *key);
// lookupKeyWrite that also gives the key's entry (NULL on a miss), for a
// caller that stores a new value with dbOverwriteEntry before the database
// changes in any other way, without a second search.
robj *lookupKeyWriteEntry(keyspaceDb *db, robj *key, struct dictEntry **entry);
// Prefetches what looking up the n keys (bytes and lengths, at most
// DICT_PREFETCH_MAX) in the database will read, and the text of a string
// value found, so that the lookups of a pipelined batch do not each wait
// for memory in turn. Only where dbPrefetchUseful; changes nothing.
void dbPrefetchKeys(keyspaceDb *db, const char *const *keys, const size_t *lens, int n);
// Whether the database is taken not to sit in the CPU caches:
// DB_PREFETCH_BIG when it has at least DB_PREFETCH_MIN_KEYS keys or its data
// set (used memory beyond the start-up memory and the clients' buffers) at
// least DB_PREFETCH_BIG_BYTES; DB_PREFETCH_LARGE_VALUES when the data set
// has at least DB_PREFETCH_MIN_BYTES, as with a few thousand large values,
// which requests that carry large values in evict as they stream through
// the caches (the caller prefetches only for such requests); else 0, where
// prefetching would only add the hashing. The data set's size is the one
// dbRefreshPrefetchLevel last saw: summing the memory counters for every
// read would cost more than a one-request read's whole parsing.
int dbPrefetchUseful(keyspaceDb *db);
// Works out the data set's size for dbPrefetchUseful; run by the cron.
void dbRefreshPrefetchLevel(void);
#define DB_PREFETCH_BIG 2
#define DB_PREFETCH_LARGE_VALUES 1
#define DB_PREFETCH_MIN_KEYS 65536
#define DB_PREFETCH_MIN_BYTES (512 * 1024)
#define DB_PREFETCH_BIG_BYTES (4 * 1024 * 1024)
// As above; a miss replies `reply` (through sendKeyMissReply) and returns NULL.
robj *lookupKeyReadOrReply(client *c, robj *key, robj *reply);
robj *lookupKeyWriteOrReply(client *c, robj *key, robj *reply);
// Replies `reply`: as an error when it is longer than one byte and starts
// with '-', else as it is. REQUIRES: reply is sds-encoded.
void sendKeyMissReply(client *c, robj *reply);

// ---- Writing.

// Adds a new key (the name is copied; the reference to val is taken over).
// A hosted val (another key's value, being renamed or moved) is stored as a
// copy and released: take the reference before the call.
// REQUIRES: the key does not exist.
void dbAdd(keyspaceDb *db, robj *key, robj *val);
// Snapshot loader's add: the table gets its own copy of key (inside the
// entry when short, as dbAdd makes it); key stays the caller's either way.
// When the key was added the reference to val is taken over and the value
// stored is returned: an embedded string that nothing else references is
// stored as a hosted copy (createHostedStringObject) and val is released.
// NULL (nothing added, val still the caller's) when the key exists.
robj *dbAddKSFLoad(keyspaceDb *db, sds key, robj *val);
// Replaces the value of an existing key (the reference to val is taken over;
// the old value is released). The TTL is kept. REQUIRES: the key exists.
void dbOverwrite(keyspaceDb *db, robj *key, robj *val);
// dbOverwrite of the entry lookupKeyWriteEntry gave for key.
void dbOverwriteEntry(keyspaceDb *db, robj *key, struct dictEntry *entry, robj *val);
// Adds or overwrites; takes its own reference to val (the caller keeps
// its). Drops the TTL unless keepttl; signals the key when signal is set.
void genericSetKey(client *c, keyspaceDb *db, robj *key, robj *val, int keepttl, int signal);
void setKey(client *c, keyspaceDb *db, robj *key, robj *val);
// SET's store: genericSetKey with signal set, except that an embedded
// string's bytes are stored in one allocation with the key's entry
// (createHostedStringObject) in place of a reference to val. The caller
// must not count on val being the stored object. An overwrite by a value
// of the same length rewrites a hosted value nobody else references in
// place.
void setStringKey(client *c, keyspaceDb *db, robj *key, robj *val, int keepttl);
// For in-place string edits: returns a private raw copy stored under the key
// (o itself when it already is one). REQUIRES: o is the string under key.
robj *dbUnshareStringValue(keyspaceDb *db, robj *key, robj *o);

// ---- Deleting. Each returns 1 when the key existed.

int dbSyncDelete(keyspaceDb *db, robj *key);
// dbAsyncDelete under lazyfree-lazy-server-del, else dbSyncDelete.
int dbDelete(keyspaceDb *db, robj *key);
// Removes the key and its TTL; when lazy, the value is released through
// freeObjAsync (a costly unshared value is freed in the background).
int dbGenericDelete(keyspaceDb *db, robj *key, int lazy);

// ---- TTL.

// Unix ms expiry, or -1 when the key has none.
long long getExpire(keyspaceDb *db, robj *key);
// The ms from now until the expiry `when` (negative once it passed). A
// replica or a load may keep any past time, however far: a difference that
// does not fit is LLONG_MIN.
long long expireRemainingMs(long long when);
// Sets or replaces the TTL. REQUIRES: the key exists.
void setExpire(client *c, keyspaceDb *db, robj *key, long long when);
// 1 when a TTL was removed. REQUIRES: the key exists.
int removeExpire(keyspaceDb *db, robj *key);

// ---- Signals.

// WATCH and client-side caching; c may be NULL.
void signalModifiedKey(client *c, keyspaceDb *db, robj *key);
// Watchers and tracking after a flush of dbid (-1 all).
void signalFlushedDb(int dbid, int async);

// ---- Whole databases.

// Database number id, empty: new key tables, blocking, ready and
// watched-key tables and defrag list, zeroed expiry statistics. Every
// database record starts here.
void dbInit(keyspaceDb *db, int id);
// Gives db new empty main and expires tables; the previous ones, if any,
// stay with the caller (lazy freeing, backups).
void dbCreateKeyTables(keyspaceDb *db);
// A new key object of a random live key, or NULL when the database is
// empty. Ends even when every key is logically expired but cannot be
// deleted (replica, client pause).
robj *dbRandomKey(keyspaceDb *db);
// C_ERR when id is out of range, else selects it for c.
int selectDb(client *c, int id);
long long dbTotalServerKeyCount(void);
// Empties database dbnum (-1 all) of dbarray; returns the keys removed.
long long emptyDbStructure(keyspaceDb *dbarray, int dbnum, int async, void(callback)(void *));
// Empties database dbnum (-1 all) of the server with events and signals;
// -1 with errno EINVAL for a bad number.
long long emptyDb(int dbnum, int flags, void(callback)(void *));
// FLUSHALL: empties every database (EMPTYDB_ flags), stops a running snapshot
// child and, with save points configured, writes a fresh snapshot.
void flushAllDataAndResetKSF(int flags);
dbBackup *backupDb(void);
void restoreDbBackup(dbBackup *backup);
void discardDbBackup(dbBackup *backup, int flags, void(callback)(void *));
// Swaps the data of two databases (clients, watchers and blocked clients
// stay). C_ERR when an index is out of range.
int dbSwapDatabases(long id1, long id2);
// Signals as ready every key some client blocks on that exists in db.
void scanDatabaseForReadyLists(keyspaceDb *db);

// ---- SCAN engine (SCAN, and HSCAN, SSCAN, ZSCAN with their value).

// Parses a cursor: C_ERR after replying "invalid cursor" on leading white
// space, trailing characters or overflow.
int parseScanCursorOrReply(client *c, robj *o, unsigned long *cursor);
// Runs one SCAN step over the database (o NULL) or over a set, hash or
// sorted set, with the options that follow the cursor, and replies.
void scanGenericCommand(client *c, robj *o, unsigned long cursor);

// Test hook: when set, called with every operation the keyspace and its
// commands hand to propagate() (before propagate itself).
extern void (*keyspacePropagateHook)(keldoCommand *cmd, int dbid, robj **argv, int argc, int targets);
