#pragma once
// The hash-table callback sets (dictType instances) of the server, the
// callbacks they are made of, and the resize helpers that tie tables to the
// server's state (memory limit, fork children, database cron).
//
// The sentinel's instance tables and the module API registry table are
// defined by those subsystems, next to the release functions they use.

#include <cstddef>
#include <cstdint>

#include "foundation/dict.h"

// Growth below this load factor is vetoed when it would exceed maxmemory.
#define HASHTABLE_MAX_LOAD_FACTOR 1.618
// A table below this fill percentage (elements per 100 slots) is shrunk.
#define HASHTABLE_MIN_FILL 10

// ---- Callbacks. privdata is unused by all of them.

// SipHash of an sds key over its length / case-folding variant.
uint64_t dictSdsHash(const void *key);
uint64_t dictSdsCaseHash(const void *key);
// Equal when same length and bytes.
int dictSdsKeyCompare(void *privdata, const void *key1, const void *key2);
// Equal as C strings ignoring ASCII case (stops at the first NUL).
int dictSdsKeyCaseCompare(void *privdata, const void *key1, const void *key2);
void dictSdsDestructor(void *privdata, void *val);
void dictVanillaFree(void *privdata, void *val);
// Releases a list (values freed by the list's own free callback).
void dictListDestructor(void *privdata, void *val);
// Drops one reference of a value object; NULL is skipped.
void dictObjectDestructor(void *privdata, void *val);
// Keys are string objects over an sds.
uint64_t dictObjHash(const void *key);
int dictObjKeyCompare(void *privdata, const void *key1, const void *key2);
// Keys are string objects of any string encoding: equal strings hash and
// compare equal whatever their encoding. Stack objects are never decoded.
uint64_t dictEncObjHash(const void *key);
int dictEncObjKeyCompare(void *privdata, const void *key1, const void *key2);
// Growth veto: a table at or below HASHTABLE_MAX_LOAD_FACTOR may not grow
// past maxmemory; an overloaded table always may.
int dictExpandAllowed(size_t moreMem, double usedRatio);
// Plain C-string keys.
uint64_t dictStringHash(const void *key);
int dictStringKeyCompare(void *privdata, const void *key1, const void *key2);

// ---- Instances.

extern dictType keyspaceDictType;           // db: sds key -> value object
extern dictType expireDictType;             // db expires: sds key (shared) -> ms
extern dictType objectKeyListDictType;      // object key -> list
extern dictType objectSetDictType;          // set of objects
extern dictType objectKeyHeapValueDictType; // object key -> zmalloc'ed block
extern dictType sdsSetDictType;             // set values: sds members
extern dictType zsetMemberDictType;         // sorted sets: member -> score ptr
extern dictType hashFieldDictType;          // hash values: sds -> sds
extern dictType sdsTempSetDictType;         // temporary, frees nothing
extern dictType zsetAccumulatorDictType;    // multi-key zset ops, frees nothing
extern dictType commandTableDictType;       // command name (any case) -> command
extern dictType scriptBodyDictType;         // SHA-1 hex (any case) -> body object
extern dictType replicaScriptCacheDictType; // known script digests (any case)
extern dictType migrateCacheDictType;       // "host:port" -> cached connection
extern dictType clusterNodesDictType;       // node name -> node
extern dictType clusterBlacklistDictType;   // forgotten node names (any case)
extern dictType modulesDictType;            // module name (any case) -> module
extern dictType configLinesDictType;        // option name (any case) -> list of lines
extern dictType configSetDictType;          // option names already written (any case)
extern dictType replicaExpireKeysDictType;  // key -> bitmap of database numbers
extern dictType latencyEventsDictType;      // event name (C string) -> time series

// ---- Resize helpers.

// True when the dict has more than 4 slots and fewer than 10 elements per
// 100 slots (both tables counted).
int htNeedsResize(dict *dict);
// Shrinks the main and then the expire dict of database dbid when needed.
void tryResizeHashTables(int dbid);
// Rehashes the main dict (else the expire dict) of dbid for 1 ms when it is
// rehashing; 1 when work was done.
int incrementallyRehash(int dbid);
// Sets the dict resize policy: forbid in a fork child, avoid while a child
// runs, enable otherwise.
void updateDictResizePolicy(void);
