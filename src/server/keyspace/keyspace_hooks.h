#pragma once
// Entry points of neighbouring server components that the keyspace, the
// expiry code and the string and key commands call. Lazy freeing,
// propagation, eviction and the module events come from their headers, client
// pause and the latency monitor from the dispatcher's weak references; the
// other components not linked yet (WATCH, client-side caching, blocking
// operations, keyspace events) are declared here.
//
// Each of those is a weak reference, so the keyspace links and works before
// those components exist; callers go through the small inline wrappers
// below, which do nothing while the component is absent. The component's
// own definition takes over without an edit here, provided it keeps exactly
// these signatures (another signature would be a different function, and
// the reference would stay empty).

#include <cstdint>

#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/commands/dispatch_hooks.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// WATCH (transactions).
void touchWatchedKey(keyspaceDb *db, robj *key) __attribute__((weak));
void touchAllWatchedKeysInDb(keyspaceDb *emptied, keyspaceDb *replaced_with) __attribute__((weak));
// Client-side caching.
void trackingInvalidateKey(client *c, robj *keyobj, int bcast) __attribute__((weak));
void trackingInvalidateKeysOnFlush(int async) __attribute__((weak));
// Blocking operations.
void signalKeyAsReady(keyspaceDb *db, robj *key, int type) __attribute__((weak));
// Keyspace events.
void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) __attribute__((weak));

// Module server events fired by the keyspace, with their sub-events.
#define KELDOMODULE_EVENT_FLUSHDB 2
#define KELDOMODULE_EVENT_SWAPDB 11
#define KELDOMODULE_EVENT_REPL_BACKUP 12
#define KELDOMODULE_SUBEVENT_FLUSHDB_START 0
#define KELDOMODULE_SUBEVENT_FLUSHDB_END 1
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define KELDOMODULE_SUBEVENT_REPL_BACKUP_DISCARD 2

// Event data of flush-db: version 1, sync flag, database (-1 all).
typedef struct KeldoModuleFlushInfo {
    uint64_t version;
    int32_t sync;
    int32_t dbnum;
} KeldoModuleFlushInfo;

// Event data of swap-db: version 1 and the two database numbers.
typedef struct KeldoModuleSwapDbInfo {
    uint64_t version;
    int32_t dbnum_first;
    int32_t dbnum_second;
} KeldoModuleSwapDbInfo;

// ---- Wrappers: the call when the component is linked, else the fallback.

// Test hook: when set, sees every keyspace event the keyspace and its
// commands fire (before it is delivered).
extern void (*keyspaceEventHook)(int type, const char *event, robj *key, int dbid);

static inline void hookNotifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (keyspaceEventHook) keyspaceEventHook(type, event, key, dbid);
    if (notifyKeyspaceEvent) notifyKeyspaceEvent(type, event, key, dbid);
}

static inline int hookClientsPaused(void) {
    return checkClientPauseTimeoutAndReturnIfPaused ? checkClientPauseTimeoutAndReturnIfPaused() : 0;
}

static inline void hookLatencySample(const char *event, long long ms) { latencyAddSampleIfNeeded(event, ms); }

static inline void hookSignalKeyAsReady(keyspaceDb *db, robj *key, int type) {
    if (signalKeyAsReady) signalKeyAsReady(db, key, type);
}

static inline void hookModuleNotifyKeyUnlink(robj *key, robj *val) {
    if (val->type == OBJ_MODULE) moduleNotifyKeyUnlink(key, val);
}

static inline void hookModuleEvent(uint64_t eid, int subid, void *data) {
    moduleFireServerEvent(eid, subid, data);
}
