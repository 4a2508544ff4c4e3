// Replication. A server is always a master for now.

#include <cstring>

#include <unistd.h>

#include "foundation/util.h"
#include "persistence/replication.h"
#include "server/net/networking.h"
#include "server/objects/object.h"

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

// Until replicas keep a script cache, no script is known to them: every
// EVALSHA that is propagated whole travels with its body.
int replicationScriptCacheExists(sds sha1) {
    (void)sha1;
    return 0;
}

void replicationScriptCacheAdd(sds sha1) { (void)sha1; }

void replicationScriptCacheFlush(void) {}

const char *getFailoverStateString(void) { return "no-failover"; }

sds replicationCatMonitorLine(sds s, long sec, long usec, int dictid, monitorSource source, const char *where,
                              keldoObject **argv, int argc) {
    s = sdscatprintf(s, "%ld.%06ld ", sec, usec);
    switch (source) {
        case MONITOR_SOURCE_LUA: s = sdscatprintf(s, "[%d lua] ", dictid); break;
        case MONITOR_SOURCE_UNIX: s = sdscatprintf(s, "[%d unix:%s] ", dictid, where); break;
        case MONITOR_SOURCE_TCP: s = sdscatprintf(s, "[%d %s] ", dictid, where); break;
    }
    for (int j = 0; j < argc; j++) {
        robj *o = argv[j];
        if (o->encoding == OBJ_ENCODING_INT) {
            s = sdscatprintf(s, "\"%ld\"", (long)o->ptr);
        } else {
            s = sdscatrepr(s, (char *)o->ptr, sdslen((sds)o->ptr));
        }
        if (j != argc - 1) s = sdscatlen(s, " ", 1);
    }
    return s;
}

void feedReplicationBacklog(void *ptr, size_t len) {
    (void)ptr;
    server.master_repl_offset += (long long)len;
}

void replicationFeedSlaves(list *slaves, int dictid, keldoObject **argv, int argc) {
    (void)slaves;
    (void)dictid;
    (void)argv;
    (void)argc;
}

void replicationFeedSlavesFromMasterStream(list *slaves, char *buf, size_t buflen) {
    (void)slaves;
    (void)buf;
    (void)buflen;
}

void processClientsWaitingReplicas(void) {}

int replicationCountAcksByOffset(long long offset) {
    (void)offset;
    return 0;
}

void replicationCacheMaster(client *c) { (void)c; }

void replicationCacheMasterUsingMyself(void) {}

void replicationHandleMasterDisconnection(void) { server.repl_state = REPL_STATE_CONNECT; }

void replicationStartPendingFork(void) {}

void showLatestBacklog(void) {}

// Replicas do not announce an address yet: the peer address names them.
const char *replicationGetSlaveName(client *c) { return getClientPeerId(c); }

void unblockClientWaitingReplicas(client *c) { (void)c; }

void updateFailoverStatus(void) {}
