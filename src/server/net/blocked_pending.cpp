// Blocking operations are not built yet: no command blocks (the blocking
// commands and CLIENT PAUSE answer "not available yet", command_stubs.cpp)
// and idle clients are not timed out. These bodies answer for that state;
// the blocking code replaces this file.

#include "server/net/blocked.h"

void blockClient(client *c, int btype) {
    (void)c;
    (void)btype;
}

void unblockClient(client *c) { (void)c; }

void handleClientsBlockedOnKeys(void) {}

void handleBlockedClientsTimeout(void) {}

void processUnblockedClients(void) {}

int clientsCronHandleTimeout(client *c, long long now_ms) {
    (void)c;
    (void)now_ms;
    return 0;
}

void signalKeyAsReady(struct keyspaceDb *db, robj *key, int type) {
    (void)db;
    (void)key;
    (void)type;
}
