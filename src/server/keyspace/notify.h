#pragma once
// Keyspace notifications: the event classes and the one entry point every
// command and the keyspace call.

#include "foundation/sds.h"
#include "server/objects/object.h"

#define NOTIFY_KEYSPACE (1 << 0)
#define NOTIFY_KEYEVENT (1 << 1)
#define NOTIFY_GENERIC (1 << 2)
#define NOTIFY_STRING (1 << 3)
#define NOTIFY_LIST (1 << 4)
#define NOTIFY_SET (1 << 5)
#define NOTIFY_HASH (1 << 6)
#define NOTIFY_ZSET (1 << 7)
#define NOTIFY_EXPIRED (1 << 8)
#define NOTIFY_EVICTED (1 << 9)
#define NOTIFY_STREAM (1 << 10)
#define NOTIFY_KEY_MISS (1 << 11)
#define NOTIFY_LOADED (1 << 12)
#define NOTIFY_MODULE (1 << 13)
#define NOTIFY_ALL                                                                                           \
    (NOTIFY_GENERIC | NOTIFY_STRING | NOTIFY_LIST | NOTIFY_SET | NOTIFY_HASH | NOTIFY_ZSET |                 \
     NOTIFY_EXPIRED | NOTIFY_EVICTED | NOTIFY_STREAM | NOTIFY_MODULE)

// Class letters to bits; -1 for any character outside the table.
int keyspaceEventsStringToFlags(char *classes);
// Bits to class letters ("A" standing for all the classes it covers).
sds keyspaceEventsFlagsToString(int flags);

// Publishes a keyspace event of this class (one NOTIFY_* bit) about key in
// database dbid, to modules and, when its class is enabled, to the
// keyspace/keyevent channels. It first shows the event to keyspaceEventHook
// when that is set.
void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid);
// Test observer of every keyspace event, NULL in the server.
extern void (*keyspaceEventHook)(int type, const char *event, robj *key, int dbid);
