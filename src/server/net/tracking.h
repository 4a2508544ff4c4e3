#pragma once
// Client-side caching: the keys tracking clients read, and the invalidation
// messages sent when those keys change.
//
// Main thread only.

#include <cstdint>

#include "server/objects/object.h"

// Remembers the keys of the command the client just ran (read-only commands).
void trackingRememberKeys(client *c);
// A key changed: invalidation for the clients that read it (bcast: also the
// broadcast-mode prefixes).
void trackingInvalidateKey(client *c, robj *keyobj, int bcast);
// A database or all of them were flushed.
void trackingInvalidateKeysOnFlush(int async);
// Sends the invalidations queued while commands ran.
void trackingHandlePendingKeyInvalidations(void);
// Evicts tracked keys while the table is over tracking-table-max-keys.
void trackingLimitUsedSlots(void);
// Sends the broadcast-mode invalidations collected since the last call.
void trackingBroadcastInvalidationMessages(void);
// Stops tracking for the client.
void disableTracking(client *c);
// INFO: keys in the tracking table, client ids over all keys, prefixes.
uint64_t trackingGetTotalKeys(void);
uint64_t trackingGetTotalItems(void);
uint64_t trackingGetTotalPrefixes(void);
