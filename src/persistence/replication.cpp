// Replication. A server is always a master for now.

#include <cstring>

#include "foundation/util.h"
#include "persistence/replication.h"

void changeReplicationId(void) {
    getRandomHexChars(server.replid, CONFIG_RUN_ID_SIZE);
    server.replid[CONFIG_RUN_ID_SIZE] = '\0';
}

void clearReplicationId2(void) {
    memset(server.replid2, '0', sizeof(server.replid) - 1);
    server.replid2[CONFIG_RUN_ID_SIZE] = '\0';
    server.second_replid_offset = -1;
}

void replicationCron(void) {}

void refreshGoodSlavesCount(void) { server.repl_good_slaves_count = 0; }

void resizeReplicationBacklog(long long newsize) {
    if (newsize < CONFIG_REPL_BACKLOG_MIN_SIZE) newsize = CONFIG_REPL_BACKLOG_MIN_SIZE;
    server.repl_backlog_size = newsize;
}

void replicationScriptCacheInit(void) {}

const char *getFailoverStateString(void) { return "no-failover"; }
