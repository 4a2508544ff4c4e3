// Replication. A server is always a master for now.

#include <cstring>

#include "foundation/util.h"
#include "persistence/replication.h"
#include "server/object.h"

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
