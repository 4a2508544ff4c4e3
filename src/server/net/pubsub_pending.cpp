// Publish/subscribe and keyspace notifications are not built yet: the
// pub/sub commands answer "not available yet" (command_stubs.cpp), so no
// client subscribes, and keyspace events reach no one. The pub/sub code
// replaces this file.

#include "server/keyspace/notify.h"
#include "server/net/pubsub.h"

int pubsubUnsubscribeAllChannels(client *c, int notify) {
    (void)c;
    (void)notify;
    return 0;
}

int pubsubUnsubscribeAllPatterns(client *c, int notify) {
    (void)c;
    (void)notify;
    return 0;
}

void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (keyspaceEventHook) keyspaceEventHook(type, event, key, dbid);
}
