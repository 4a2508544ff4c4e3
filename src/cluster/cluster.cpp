// Cluster mode. Key slots are computed; the cluster itself does not run yet.

#include <cstdlib>

#include "cluster/cluster.h"
#include "foundation/crc16.h"

unsigned int keyHashSlot(char *key, int keylen) {
    int s, e;
    for (s = 0; s < keylen; s++)
        if (key[s] == '{') break;
    if (s == keylen) return crc16(key, keylen) & 0x3FFF;
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    // No closing brace, or an empty tag: hash the whole key.
    if (e == keylen || e == s + 1) return crc16(key, keylen) & 0x3FFF;
    return crc16(key + s + 1, e - s - 1) & 0x3FFF;
}

void clusterInit(void) {
    serverLog(LL_WARNING, "Cluster mode is not available in this build yet. Exiting.");
    exit(1);
}

void clusterCron(void) {}

void clusterBeforeSleep(void) {}

int getClusterConnectionsCount(void) { return 0; }

int verifyClusterConfigWithData(void) { return C_OK; }

void migrateCloseTimedoutSockets(void) {}

void clusterPropagatePublish(keldoObject *channel, keldoObject *message) {
    (void)channel;
    (void)message;
}

int clusterRedirectBlockedClientIfNeeded(client *c) {
    (void)c;
    return 0;
}

// Dispatch asks only in cluster mode, which clusterInit refuses for now.
struct clusterNode *getNodeByQuery(client *c, struct keldoCommand *cmd, keldoObject **argv, int argc,
                                   int *hashslot, int *error_code) {
    (void)c;
    (void)cmd;
    (void)argv;
    (void)argc;
    (void)hashslot;
    (void)error_code;
    serverPanic("cluster mode is not available yet");
}

void clusterRedirectClient(client *c, struct clusterNode *n, int hashslot, int error_code) {
    (void)c;
    (void)n;
    (void)hashslot;
    (void)error_code;
    serverPanic("cluster mode is not available yet");
}
