// Cluster hooks of the command path that later work fills in: MIGRATE's
// cached connections and the redirection of clients blocked on keys.

#include "cluster/cluster.h"

void migrateCloseTimedoutSockets(void) {}

int clusterRedirectBlockedClientIfNeeded(client *c) {
    (void)c;
    return 0;
}
