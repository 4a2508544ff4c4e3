// Client-side caching is not built yet: CLIENT TRACKING answers "not
// available yet" (command_stubs.cpp), so nothing is tracked and there is
// nothing to invalidate. The tracking code replaces this file.

#include "server/net/tracking.h"

void trackingRememberKeys(client *c) { (void)c; }

void trackingInvalidateKey(client *c, robj *keyobj, int bcast) {
    (void)c;
    (void)keyobj;
    (void)bcast;
}

void trackingInvalidateKeysOnFlush(int async) { (void)async; }

void trackingHandlePendingKeyInvalidations(void) {}

void trackingLimitUsedSlots(void) {}

void trackingBroadcastInvalidationMessages(void) {}

void disableTracking(client *c) { (void)c; }

uint64_t trackingGetTotalKeys(void) { return 0; }

uint64_t trackingGetTotalItems(void) { return 0; }

uint64_t trackingGetTotalPrefixes(void) { return 0; }
