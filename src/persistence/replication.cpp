// Replication: the ids, the backlog and the stream, and the periodic work.

#include <cstring>

#include <unistd.h>

#include "foundation/util.h"
#include "cluster/cluster.h"
#include "persistence/replication.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/net/reply.h"
#include "server/net/clientcmd.h"
#include "server/objects/sharedobjects.h"
#include "foundation/adlist.h"
#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/zmalloc.h"

// Keeps the replication stream: commands are encoded into a circular backlog and queued to the
// replicas that can take them, while a running offset counts the bytes. On a master
// replicationFeedSlaves produces the stream; on a replica replicationFeedSlavesFromMasterStream
// passes the master's bytes on, and both store them through feedReplicationBacklog.
// addReplyReplicationBacklog reads the ring back for a replica that resumes at an offset.
// replicationCron, run once a second, drops links that timed out, sends keep-alives and frees a
// backlog left idle. The functions share the global server state, and the ring must exist before
// bytes are fed to it.
int replicationParseOffset(const char *s, size_t len, long long *offset) {
    long long v;
    if (!string2ll(s, len, &v) || v < 0 || v > REPL_OFFSET_MAX) return 0;
    *offset = v;
    return 1;
}

void changeReplicationId(void) {
    getRandomHexChars(server.replid, CONFIG_RUN_ID_SIZE);
    server.replid[CONFIG_RUN_ID_SIZE] = '\0';
}

// The offset of -1 lies below every offset that replicationParseOffset accepts, so the cleared id
// covers no part of a stream.
void clearReplicationId2(void) {
    memset(server.replid2, '0', sizeof(server.replid) - 1);
    server.replid2[CONFIG_RUN_ID_SIZE] = '\0';
    server.second_replid_offset = -1;
}

// The string may move as it grows, so the caller must go on with the returned value and not with
// s. With sec 12, usec 345, database 0 and a script as source, GET k gives: 12.000345 [0 lua]
// "GET" "k".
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
        // An integer-encoded object keeps its value in the pointer field itself, so ptr must not
        // be followed as a string here.
        if (o->encoding == OBJ_ENCODING_INT) {
            s = sdscatprintf(s, "\"%ld\"", (long)o->ptr);
        } else {
            s = sdscatrepr(s, (char *)o->ptr, sdslen((sds)o->ptr));
        }
        if (j != argc - 1) s = sdscatlen(s, " ", 1);
    }
    return s;
}

// ---------------------------------------------------------------------------
// The backlog.

void createReplicationBacklog(void) {
    // A second call would leak the old ring and lose its history.
    serverAssert(server.repl_backlog == NULL);
    server.repl_backlog = (char *)zmalloc((size_t)server.repl_backlog_size);
    server.repl_backlog_histlen = 0;
    server.repl_backlog_idx = 0;
    // The next byte of the stream is the first byte of the history.
    server.repl_backlog_off = server.master_repl_offset + 1;
}

void resizeReplicationBacklog(long long newsize) {
    if (newsize < CONFIG_REPL_BACKLOG_MIN_SIZE) newsize = CONFIG_REPL_BACKLOG_MIN_SIZE;
    // Compared after the clamp, so asking for a tiny size while the ring already has the minimum
    // keeps the history.
    if (server.repl_backlog_size == newsize) return;
    server.repl_backlog_size = newsize;
    if (server.repl_backlog != NULL) {
        // The history is not carried over: a replica that needs it gets a
        // full resynchronisation.
        zfree(server.repl_backlog);
        server.repl_backlog = (char *)zmalloc((size_t)server.repl_backlog_size);
        server.repl_backlog_histlen = 0;
        server.repl_backlog_idx = 0;
        server.repl_backlog_off = server.master_repl_offset + 1;
    }
}

void freeReplicationBacklog(void) {
    // A connected replica relies on the ring: replicationFeedSlaves asserts that one exists
    // whenever the list of replicas is not empty.
    serverAssert(listLength(server.slaves) == 0);
    zfree(server.repl_backlog);
    server.repl_backlog = NULL;
}

// Copies in pieces that end at the edge of the ring. For illustration, take a ring of 10 bytes
// with index 8, history 8 and offset 100, and feed 5 bytes: 2 go to positions 8 and 9, 3 to
// positions 0 to 2. The index is then 3, the history 13 cut to 10, the offset 105 and the first
// byte held 96.
void feedReplicationBacklog(void *ptr, size_t len) {
    const unsigned char *p = (const unsigned char *)ptr;
    server.master_repl_offset += (long long)len;
    while (len) {
        // The room up to the physical end of the ring, not the free room: old bytes are simply
        // overwritten. Input longer than the ring goes round more than once and only its tail
        // survives.
        size_t thislen = (size_t)(server.repl_backlog_size - server.repl_backlog_idx);
        if (thislen > len) thislen = len;
        memcpy(server.repl_backlog + server.repl_backlog_idx, p, thislen);
        server.repl_backlog_idx += (long long)thislen;
        // Wrapping at once keeps the index below the size, so the next pass has room to copy into
        // and the loop makes progress.
        if (server.repl_backlog_idx == server.repl_backlog_size) server.repl_backlog_idx = 0;
        len -= thislen;
        p += thislen;
        server.repl_backlog_histlen += (long long)thislen;
    }
    if (server.repl_backlog_histlen > server.repl_backlog_size)
        server.repl_backlog_histlen = server.repl_backlog_size;
    // Derived from the advanced offset and the capped history, so it must come after both.
    server.repl_backlog_off = server.master_repl_offset - server.repl_backlog_histlen + 1;
}

// The bytes of a string object (an integer-encoded one as decimal text).
static void feedReplicationBacklogWithObject(robj *o) {
    char llstr[LONG_STR_SIZE];
    void *p;
    size_t len;
    if (o->encoding == OBJ_ENCODING_INT) {
        // The text lives in the local buffer, which is enough because feedReplicationBacklog
        // copies the bytes before it returns.
        len = (size_t)ll2string(llstr, sizeof(llstr), (long)o->ptr);
        p = llstr;
    } else {
        len = sdslen((sds)o->ptr);
        p = o->ptr;
    }
    feedReplicationBacklog(p, len);
}

// Both feeding functions ask this for each replica, so a replica skipped here misses those bytes.
// One whose snapshot has not started needs none of them, as the snapshot will contain their
// effect.
int canFeedReplicaReplBuffer(client *replica) {
    if (replica->flags & CLIENT_REPL_KSFONLY) return 0;
    if (replica->replstate == SLAVE_STATE_WAIT_BGSAVE_START) return 0;
    return 1;
}

void replicationFeedSlaves(list *slaves, int dictid, robj **argv, int argc) {
    // A replica forwards its master's stream and produces none of its own.
    if (server.masterhost != NULL) return;
    // (Embedded uses without the server lists have no replicas either.)
    if (server.repl_backlog == NULL && (slaves == NULL || listLength(slaves) == 0)) return;
    // Replicas without a ring would receive bytes that the offset does not count, and could not
    // resume later.
    serverAssert(!(listLength(slaves) != 0 && server.repl_backlog == NULL));

    listIter li;
    listNode *ln;

    // The stream has one current database for the ring and all replicas, so SELECT is sent only on
    // a change. For database 12 the built command ends in $2, CRLF, 12, CRLF.
    if (server.slaveseldb != dictid) {
        robj *selectcmd;
        if (dictid >= 0 && dictid < PROTO_SHARED_SELECT_CMDS) {
            selectcmd = shared.select[dictid];
        } else {
            char llstr[LONG_STR_SIZE];
            int dictid_len = ll2string(llstr, sizeof(llstr), dictid);
            selectcmd =
                createObject(OBJ_STRING, sdscatprintf(sdsempty(), "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n",
                                                      dictid_len, llstr));
        }
        // SELECT goes into the ring as well as to the replicas, since a replica resuming from the
        // ring must see the same bytes as one that stayed connected.
        feedReplicationBacklogWithObject(selectcmd);
        listRewind(slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            if (!canFeedReplicaReplBuffer(slave)) continue;
            addReply(slave, selectcmd);
        }
        // Only an object created above is released; the test must mirror the one that chose it, or
        // a shared object would lose a reference.
        if (dictid < 0 || dictid >= PROTO_SHARED_SELECT_CMDS) decrRefCount(selectcmd);
        server.slaveseldb = dictid;
    }

    // The command in the multi-bulk encoding, into the ring.
    char aux[LONG_STR_SIZE + 3];
    // The header is built by hand: for 3 arguments len is 1, CR and LF land at positions 2 and 3,
    // and len + 3 = 4 bytes are fed.
    aux[0] = '*';
    int len = ll2string(aux + 1, sizeof(aux) - 1, argc);
    aux[len + 1] = '\r';
    aux[len + 2] = '\n';
    feedReplicationBacklog(aux, (size_t)len + 3);
    for (int j = 0; j < argc; j++) {
        // This must be the byte length of the text form, because feedReplicationBacklogWithObject
        // writes an integer-encoded argument as decimal digits.
        long objlen = (long)stringObjectLen(argv[j]);
        aux[0] = '$';
        len = ll2string(aux + 1, sizeof(aux) - 1, objlen);
        aux[len + 1] = '\r';
        aux[len + 2] = '\n';
        feedReplicationBacklog(aux, (size_t)len + 3);
        feedReplicationBacklogWithObject(argv[j]);
        // Reuses the CR LF that ends the length header still in aux: for a 5-byte argument they
        // sit at positions 2 and 3, which is aux + len + 1.
        feedReplicationBacklog(aux + len + 1, 2);
    }

    // The same bytes to every replica that takes the stream.
    listRewind(slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (!canFeedReplicaReplBuffer(slave)) continue;
        // These replies must encode exactly what went into the ring above; a difference of one
        // byte would put the replicas' offsets out of step with master_repl_offset.
        addReplyArrayLen(slave, argc);
        for (int j = 0; j < argc; j++) addReplyBulk(slave, argv[j]);
    }
}

void replicationFeedSlavesFromMasterStream(list *slaves, char *buf, size_t buflen) {
    // Nothing is re-encoded and no SELECT is added, so offsets here count the same bytes as the
    // master's. Without a ring the offset does not move in this function, since
    // feedReplicationBacklog is what advances it.
    if (server.repl_backlog) feedReplicationBacklog(buf, buflen);
    listIter li;
    listNode *ln;
    listRewind(slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (!canFeedReplicaReplBuffer(slave)) continue;
        addReplyProto(slave, buf, buflen);
    }
}

long long addReplyReplicationBacklog(client *c, long long offset) {
    serverLog(LL_DEBUG, "[PSYNC] Replica request offset: %lld", offset);
    if (server.repl_backlog_histlen == 0) {
        serverLog(LL_DEBUG, "[PSYNC] Backlog history len is zero");
        return 0;
    }
    serverLog(LL_DEBUG, "[PSYNC] Backlog size: %lld", server.repl_backlog_size);
    serverLog(LL_DEBUG, "[PSYNC] First byte: %lld", server.repl_backlog_off);
    serverLog(LL_DEBUG, "[PSYNC] History len: %lld", server.repl_backlog_histlen);
    serverLog(LL_DEBUG, "[PSYNC] Current index: %lld", server.repl_backlog_idx);

    // The bytes of history the replica already has. An offset one past the end of the stream gives
    // a skip equal to the history length, and nothing is queued.
    long long skip = offset - server.repl_backlog_off;
    serverLog(LL_DEBUG, "[PSYNC] Skipping: %lld", skip);
    // Finds the oldest byte by stepping back from the write index; adding the size first keeps the
    // sum from going negative. With size 100, history 40 and index 10 it is (10 + 60) % 100 = 70.
    // A skip of 5 then starts at 75 with 35 bytes to send: 25 up to the edge and 10 from position
    // 0.
    long long j = (server.repl_backlog_idx + (server.repl_backlog_size - server.repl_backlog_histlen)) %
                  server.repl_backlog_size;
    serverLog(LL_DEBUG, "[PSYNC] Index of first byte: %lld", j);
    j = (j + skip) % server.repl_backlog_size;
    long long len = server.repl_backlog_histlen - skip;
    serverLog(LL_DEBUG, "[PSYNC] Reply total length: %lld", len);
    while (len) {
        long long thislen = ((server.repl_backlog_size - j) < len) ? (server.repl_backlog_size - j) : len;
        serverLog(LL_DEBUG, "[PSYNC] addReply() length: %lld", thislen);
        addReplyProto(c, server.repl_backlog + j, (size_t)thislen);
        len -= thislen;
        // Only the first piece can start in the middle of the ring; what remains after it
        // continues at the front.
        j = 0;
    }
    // Computed again because the loop has counted len down to zero.
    return server.repl_backlog_histlen - skip;
}

void showLatestBacklog(void) {
    if (server.repl_backlog == NULL) return;
    long long dumplen = 256;
    if (server.repl_backlog_histlen < dumplen) dumplen = server.repl_backlog_histlen;
    // The last dumplen bytes end just before repl_backlog_idx.
    long long idx = server.repl_backlog_idx - dumplen;
    // With size 16384, index 100 and 256 bytes to show, idx is -156 and becomes 16228: the first
    // pass takes 156 bytes, the second 100.
    if (idx < 0) idx += server.repl_backlog_size;
    sds dump = sdsempty();
    for (long long left = dumplen; left > 0;) {
        long long thislen = server.repl_backlog_size - idx;
        if (thislen > left) thislen = left;
        // Each pass adds its own pair of quotes, so a dump that wraps shows up as two quoted
        // strings side by side.
        dump = sdscatrepr(dump, server.repl_backlog + idx, (size_t)thislen);
        left -= thislen;
        idx = 0;
    }
    serverLog(LL_WARNING, "Latest backlog is: '%s'", dump);
    sdsfree(dump);
}

// Prefers the address the replica announced, then the peer address of its connection, then the
// client id. The buffer is shared, so two calls in one log statement would show the same name
// twice.
const char *replicationGetSlaveName(client *c) {
    static char buf[NET_HOST_PORT_STR_LEN];
    char ip[NET_IP_STR_LEN];

    ip[0] = '\0';
    buf[0] = '\0';
    // The peer is looked up only when no address was announced; ip is filled in just that case.
    if (c->slave_addr || (c->conn && connPeerToString(c->conn, ip, sizeof(ip), NULL) != -1)) {
        const char *addr = c->slave_addr ? c->slave_addr : ip;
        if (c->slave_listening_port)
            anetFormatAddr(buf, sizeof(buf), addr, c->slave_listening_port);
        else
            snprintf(buf, sizeof(buf), "%s:<unknown-replica-port>", addr);
    } else {
        snprintf(buf, sizeof(buf), "client id #%llu", (unsigned long long)c->id);
    }
    return buf;
}

// ---------------------------------------------------------------------------
// The periodic work, once a second.

void replicationCron(void) {
    updateFailoverStatus();

    // While connecting and in the handshake, silence is measured from the last link activity; once
    // connected, the test further down uses the master client's last interaction instead.
    if (server.masterhost && (server.repl_state == REPL_STATE_CONNECTING || slaveIsInHandshakeState()) &&
        (time(NULL) - server.repl_transfer_lastio) > server.repl_timeout) {
        serverLog(LL_WARNING, "Timeout connecting to the MASTER...");
        cancelReplicationHandshake(1);
    }

    // A transfer whose load waits reads nothing meanwhile: its load comes
    // at the next before-sleep and finds out whether the link is still up.
    if (server.masterhost && server.repl_state == REPL_STATE_TRANSFER && !replicationTransferLoadDeferred() &&
        (time(NULL) - server.repl_transfer_lastio) > server.repl_timeout) {
        serverLog(LL_WARNING,
                  "Timeout receiving bulk data from MASTER... If the problem persists try to set the "
                  "'repl-timeout' parameter in keldo.conf to a larger value.");
        cancelReplicationHandshake(1);
    }

    if (server.masterhost && server.repl_state == REPL_STATE_CONNECTED && server.master &&
        (time(NULL) - server.master->lastinteraction) > server.repl_timeout) {
        serverLog(LL_WARNING, "MASTER timeout: no data nor PING received...");
        freeClient(server.master);
    }

    // Tested after the timeouts, so a link they put back into this state is retried in the same
    // pass.
    if (server.repl_state == REPL_STATE_CONNECT) {
        serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", server.masterhost, server.masterport);
        connectWithMaster();
    }

    // The master client is checked again because the timeout above may have freed it.
    if (server.masterhost && server.master && !(server.master->flags & CLIENT_PRE_PSYNC))
        replicationSendAck();

    listIter li;
    listNode *ln;
    robj *ping_argv[1];

    // A PING would move the offset a replica must reach while writes wait.
    int manual_failover_in_progress = (clusterManualFailoverInProgress() || server.failover_end_time) &&
                                      server.client_pause_type != CLIENT_PAUSE_OFF;
    // With a period of 10 the PING goes out at loop counts 0, 10, 20 and so on.
    if ((server.replication_cron_loops % server.repl_ping_slave_period) == 0 && listLength(server.slaves)) {
        if (!manual_failover_in_progress) {
            ping_argv[0] = shared.ping;
            // Passing the stream's current database means that no SELECT is put in front of the
            // PING.
            replicationFeedSlaves(server.slaves, server.slaveseldb, ping_argv, 1);
        }
    }

    // Replicas waiting for a snapshot hear a newline each second, so that
    // they do not give up on us.
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        // A socket transfer is already sending snapshot bytes: a newline
        // would land inside them.
        int is_presync = (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START ||
                          (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_END && !ksfChildTargetsSockets()));
        if (is_presync) {
            // Written straight to the connection: the newline is not part of the stream, so
            // neither the ring nor the offset may see it.
            if (connWrite(slave->conn, "\n", 1) == -1) {
                // Errors show up on the next write or read.
            }
        }
    }

    if (listLength(server.slaves)) {
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            if (slave->replstate == SLAVE_STATE_ONLINE) {
                if (slave->flags & CLIENT_PRE_PSYNC) continue;
                if ((server.unixtime - (time_t)slave->repl_ack_time) > server.repl_timeout) {
                    serverLog(LL_WARNING, "Disconnecting timedout replica (streaming sync): %s",
                              replicationGetSlaveName(slave));
                    freeClient(slave);
                    // The client is gone after freeClient, so the tests below must not touch it.
                    continue;
                }
            }
            // A diskless transfer that cannot write its pending chunk holds
            // every other replica of the transfer back.
            if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_END && ksfChildTargetsSockets()) {
                // Zero stands for no partial write pending; without this test the difference would
                // be the whole Unix time and the replica would be dropped at once.
                if (slave->repl_last_partial_write != 0 &&
                    (server.unixtime - (time_t)slave->repl_last_partial_write) > server.repl_timeout) {
                    serverLog(LL_WARNING, "Disconnecting timedout replica (full sync): %s",
                              replicationGetSlaveName(slave));
                    freeClient(slave);
                    continue;
                }
            }
        }
    }

    // The replica list must be empty here, as freeReplicationBacklog asserts it. A server that has
    // a master keeps its ring.
    if (listLength(server.slaves) == 0 && server.repl_backlog_time_limit && server.repl_backlog &&
        server.masterhost == NULL) {
        time_t idle = server.unixtime - server.repl_no_slaves_since;
        if (idle > server.repl_backlog_time_limit) {
            // Nobody can continue the old history from a new backlog.
            changeReplicationId();
            // Both ids must go with the ring. Without ring and replicas replicationFeedSlaves
            // returns early, so later writes change the data but not the offset, and the old id
            // with that offset would name a different data set.
            clearReplicationId2();
            freeReplicationBacklog();
            serverLog(LL_NOTICE, "Replication backlog freed after %d seconds without connected replicas.",
                      (int)server.repl_backlog_time_limit);
        }
    }

    // With no replica and no append-only file there is nobody left who is known to hold the
    // scripts; a later replica must be sent them in full.
    if (listLength(server.slaves) == 0 && server.aof_state == AOF_OFF &&
        listLength(server.repl_scriptcache_fifo) != 0) {
        replicationScriptCacheFlush();
    }

    // Runs after the drops above, so the replicas are judged as this pass leaves them.
    replicationStartPendingFork();
    removeKSFUsedToSyncReplicas();
    refreshGoodSlavesCount();
    server.replication_cron_loops++;
}
