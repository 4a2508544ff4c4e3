// Replication, master side: SYNC and PSYNC, partial resynchronisation from
// the backlog, the snapshot replicas wait for, REPLCONF, replicas going
// online, the count of good replicas and the replication ids.

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "server/net/client.h"
#include "server/net/clientcmd.h"
#include "server/net/iothreads.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/cron.h"

// ---------------------------------------------------------------------------
// Replication ids.

void shiftReplicationId(void) {
    // The old id has to be copied before changeReplicationId replaces it, or replicas that
    // followed the old history could no longer be recognised.
    memcpy(server.replid2, server.replid, sizeof(server.replid));
    // Every byte the old id covered is valid under the new one too: a
    // replica asking for the next offset continues seamlessly.
    server.second_replid_offset = server.master_repl_offset + 1;
    // With master_repl_offset at 1000 the second id is good up to 1001. A replica holding all 1000
    // bytes asks for 1001 and may continue, while a request for 1002 under the old id is refused
    // by masterTryPartialResynchronization.
    changeReplicationId();
    serverLog(LL_WARNING,
              "Setting secondary replication ID to %s, valid up to offset: %lld. New replication ID is %s",
              server.replid2, server.second_replid_offset, server.replid);
}

long long getPsyncInitialOffset(void) { return server.master_repl_offset; }

// ---------------------------------------------------------------------------
// Partial and full resynchronisation.

int replicationSetupSlaveForFullResync(client *slave, long long offset) {
    // The offset must be the one the snapshot was taken at, since the replica counts the following
    // stream from there. A replica joining a running snapshot therefore gets the offset of the
    // replica it joins, not the current one.
    slave->psync_initial_offset = offset;
    slave->replstate = SLAVE_STATE_WAIT_BGSAVE_END;
    // The stream after the snapshot must begin by selecting a database.
    server.slaveseldb = -1;

    // A replica that used plain SYNC does not expect this line. For the others it is written
    // directly to the connection, so it arrives ahead of any stream already queued in the output
    // buffer.
    if (!(slave->flags & CLIENT_PRE_PSYNC)) {
        char buf[128];
        int buflen = snprintf(buf, sizeof(buf), "+FULLRESYNC %s %lld\r\n", server.replid, offset);
        // A short write counts as a failure. The replica is freed later rather than here, because
        // startBgsaveForReplication may be walking server.slaves at this moment.
        if (connWrite(slave->conn, buf, (size_t)buflen) != buflen) {
            freeClientAsync(slave);
            return C_ERR;
        }
    }
    return C_OK;
}

// Tries to continue the replica's stream from the backlog instead of sending a snapshot. C_ERR
// means that c was left unchanged and the caller should go on to a full resync. C_OK means that
// the request is dealt with, which includes a failed +CONTINUE write: c is then about to be freed
// and must not be set up for a full resync.
int masterTryPartialResynchronization(client *c, long long psync_offset) {
    const char *master_replid = (const char *)c->argv[1]->ptr;
    char buf[128];
    int buflen;

    // The current id is accepted here with any offset, the previous one only up to the point where
    // the two histories part. Past that point the old master may have written bytes that this
    // server never had.
    if (strcasecmp(master_replid, server.replid) &&
        (strcasecmp(master_replid, server.replid2) || psync_offset > server.second_replid_offset)) {
        if (master_replid[0] != '?') {
            if (strcasecmp(master_replid, server.replid) && strcasecmp(master_replid, server.replid2)) {
                serverLog(
                    LL_NOTICE,
                    "Partial resynchronization not accepted: Replication ID mismatch (Replica asked for "
                    "'%s', my replication IDs are '%s' and '%s')",
                    master_replid, server.replid, server.replid2);
            } else {
                serverLog(
                    LL_NOTICE,
                    "Partial resynchronization not accepted: Requested offset for second ID was %lld, but I "
                    "can reply up to %lld",
                    psync_offset, server.second_replid_offset);
            }
        } else {
            serverLog(LL_NOTICE, "Full resync requested by replica %s", replicationGetSlaveName(c));
        }
        return C_ERR;
    }

    // The backlog must still hold everything from the requested offset on. With repl_backlog_off
    // 100 and repl_backlog_histlen 50, offsets 100 to 150 pass: 150 is the next byte to be
    // written, so that replica misses nothing and gets an empty continuation. 99 has been
    // overwritten and 151 does not exist yet.
    if (!server.repl_backlog || psync_offset < server.repl_backlog_off ||
        psync_offset > (server.repl_backlog_off + server.repl_backlog_histlen)) {
        serverLog(LL_NOTICE,
                  "Unable to partial resync with replica %s for lack of backlog (Replica request was: %lld).",
                  replicationGetSlaveName(c), psync_offset);
        if (psync_offset > server.master_repl_offset) {
            serverLog(LL_WARNING,
                      "Warning: replica %s tried to PSYNC with an offset that is greater than the master "
                      "replication offset.",
                      replicationGetSlaveName(c));
        }
        return C_ERR;
    }

    c->flags |= CLIENT_SLAVE;
    c->replstate = SLAVE_STATE_ONLINE;
    c->repl_ack_time = server.unixtime;
    c->repl_put_online_on_ack = 0;
    listAddNodeTail(server.slaves, c);

    // Written directly: the backlog queued next must follow it.
    if (c->slave_capa & SLAVE_CAPA_PSYNC2) {
        buflen = snprintf(buf, sizeof(buf), "+CONTINUE %s\r\n", server.replid);
    } else {
        buflen = snprintf(buf, sizeof(buf), "+CONTINUE\r\n");
    }
    if (connWrite(c->conn, buf, (size_t)buflen) != buflen) {
        freeClientAsync(c);
        return C_OK;
    }
    long long psync_len = addReplyReplicationBacklog(c, psync_offset);
    serverLog(
        LL_NOTICE,
        "Partial resynchronization request from %s accepted. Sending %lld bytes of backlog starting from "
        "offset %lld.",
        replicationGetSlaveName(c), psync_len, psync_offset);
    // A new online replica may raise the count of good replicas, so it is recomputed now.
    refreshGoodSlavesCount();
    moduleFireServerEvent(KELDOMODULE_EVENT_REPLICA_CHANGE, KELDOMODULE_SUBEVENT_REPLICA_ONLINE, NULL);
    return C_OK;
}

// Gives dst a copy of the output src accumulated since its snapshot began.
static void copyReplicaOutputBuffer(client *dst, client *src) {
    // A client's output fills the fixed buffer first and then spills into the reply list, so the
    // buffer holds the older bytes and has to be copied first.
    addReplyProto(dst, src->buf, (size_t)src->bufpos);
    listIter li;
    listNode *ln;
    listRewind(src->reply, &li);
    while ((ln = listNext(&li))) {
        clientReplyBlock *b = (clientReplyBlock *)listNodeValue(ln);
        if (b) addReplyProto(dst, b->buf, b->used);
    }
}

// Starts the snapshot child for replicas: to their sockets or to
// `dbfilename`.
static int startSnapshotForReplicas(int socket_target, ksfSaveInfo *rsi) {
    if (socket_target) return ksfSaveToSlavesSockets(rsi);
    return ksfSaveBackground(server.ksf_filename, rsi);
}

// Starts one snapshot for the replicas in SLAVE_STATE_WAIT_BGSAVE_START. mincapa holds the
// capabilities they have in common: if one of them lacks SLAVE_CAPA_EOF, the snapshot goes to disk
// even when diskless sync is on. On failure those replicas are dropped with an error, and they
// have to ask again.
int startBgsaveForReplication(int mincapa) {
    int socket_target = server.repl_diskless_sync && (mincapa & SLAVE_CAPA_EOF);
    int retval;
    listIter li;
    listNode *ln;

    serverLog(LL_NOTICE, "Starting BGSAVE for SYNC with target: %s",
              socket_target ? "replicas sockets" : "disk");

    ksfSaveInfo rsi, *rsiptr;
    rsiptr = ksfPopulateSaveInfo(&rsi);
    // Without replication information no child is started, and the case is handled below like a
    // failed start.
    if (rsiptr) {
        retval = startSnapshotForReplicas(socket_target, rsiptr);
        if (retval == C_OK && !socket_target && server.ksf_del_sync_files)
            server.ksfGeneratedByReplication = 1;
    } else {
        serverLog(LL_WARNING,
                  "BGSAVE for replication: replication information not available, can't generate the "
                  "KSF file right now. Try later.");
        retval = C_ERR;
    }

    if (retval == C_ERR) {
        serverLog(LL_WARNING, "BGSAVE for replication failed");
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START) {
                // The client stops being a replica before the error is queued, and is closed once
                // the error has been sent. Deleting its node during the walk is allowed because
                // the iterator has already moved on.
                slave->replstate = REPL_STATE_NONE;
                slave->flags &= ~CLIENT_SLAVE;
                listDelNode(server.slaves, ln);
                addReplyError(slave, "BGSAVE failed, replication can't continue");
                slave->flags |= CLIENT_CLOSE_AFTER_REPLY;
            }
        }
        return retval;
    }

    // For a disk snapshot the waiting replicas get their starting offset here. This happens in the
    // same call that started the child, before another command can move master_repl_offset away
    // from the snapshot's position.
    if (!socket_target) {
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START)
                replicationSetupSlaveForFullResync(slave, getPsyncInitialOffset());
        }
    }

    // After this, replicationScriptCacheExists answers 0 for the digests noted earlier, so nothing
    // is assumed about scripts known to a replica that is filled from the new snapshot.
    if (retval == C_OK) replicationScriptCacheFlush();
    return retval;
}

// Serves both SYNC and PSYNC, telling them apart by argv[0]. After the refusals, PSYNC first tries
// to continue from the backlog. If that fails, or for SYNC, the client is listed as a replica
// waiting for a snapshot, then joins a running one, starts a new one, or is left for
// replicationStartPendingFork.
void syncCommand(client *c) {
    // Already a replica: a repeated SYNC is ignored. So is one from a
    // client without a connection (a command of the append-only file):
    // nothing could be sent to it.
    if ((c->flags & CLIENT_SLAVE) || c->conn == NULL) return;
    // Our own master link never becomes one of our replicas: it would be
    // freed with them while it is (or is cached as) the master.
    if (c->flags & CLIENT_MASTER) {
        addReplyError(c, "SYNC and PSYNC are not allowed on the link to my master");
        return;
    }

    // The master that is handing over its role sends PSYNC with FAILOVER. This server must be a
    // replica and the id must match its own, which shows that both share one history. It then
    // becomes a master and carries on with the same command, so the old master can become its
    // replica.
    if (c->argc > 3 && !strcasecmp((char *)c->argv[0]->ptr, "psync") &&
        !strcasecmp((char *)c->argv[3]->ptr, "failover")) {
        serverLog(LL_WARNING, "Failover request received for replid %s.", (char *)c->argv[1]->ptr);
        if (!server.masterhost) {
            addReplyError(c, "PSYNC FAILOVER can't be sent to a master.");
            return;
        }
        if (!strcasecmp((char *)c->argv[1]->ptr, server.replid)) {
            replicationUnsetMaster();
            sds client = catClientInfoString(sdsempty(), c);
            serverLog(LL_NOTICE, "MASTER MODE enabled (failover request from '%s')", client);
            sdsfree(client);
        } else {
            addReplyError(c, "PSYNC FAILOVER replid must match my replid.");
            return;
        }
    }

    if (server.failover_state != NO_FAILOVER) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while failing over");
        return;
    }
    // A replica can feed replicas of its own, but only while it follows its master's stream
    // itself.
    if (server.masterhost && server.repl_state != REPL_STATE_CONNECTED) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while not connected with my master");
        return;
    }
    // The snapshot goes straight to the socket: nothing may be queued
    // before it.
    if (clientHasPendingReplies(c)) {
        addReplyError(c, "SYNC and PSYNC are invalid with pending output");
        return;
    }

    serverLog(LL_NOTICE, "Replica %s asks for synchronization", replicationGetSlaveName(c));

    if (!strcasecmp((char *)c->argv[0]->ptr, "psync")) {
        long long psync_offset;
        // A malformed offset ends the command with an error instead of falling back to a full
        // resync.
        if (getLongLongFromObjectOrReply(c, c->argv[2], &psync_offset, NULL) != C_OK) {
            serverLog(LL_WARNING, "Replica %s asks for synchronization but with a wrong offset",
                      replicationGetSlaveName(c));
            return;
        }
        if (masterTryPartialResynchronization(c, psync_offset) == C_OK) {
            server.stat_sync_partial_ok++;
            return;
        }
        const char *master_replid = (const char *)c->argv[1]->ptr;
        // The id "?" asks for a full resync outright, so only a refused attempt to continue counts
        // as a partial resync error.
        if (master_replid[0] != '?') server.stat_sync_partial_err++;
    } else {
        // Marks a replica that knows neither the +FULLRESYNC line nor the acknowledgements;
        // replicationSetupSlaveForFullResync sends it no such line.
        c->flags |= CLIENT_PRE_PSYNC;
    }

    server.stat_sync_full++;
    // This state is what startBgsaveForReplication and replicationStartPendingFork look for. A
    // replica that cannot be served below simply keeps it and is picked up later.
    c->replstate = SLAVE_STATE_WAIT_BGSAVE_START;
    if (server.repl_disable_tcp_nodelay) connDisableTcpNoDelay(c->conn);
    c->repldbfd = -1;
    c->flags |= CLIENT_SLAVE;
    // The client has to be listed before a snapshot starts, because startBgsaveForReplication
    // finds the replicas to set up by walking this list.
    listAddNodeTail(server.slaves, c);

    // c is already in the list, so a length of 1 means that it is the only replica.
    if (listLength(server.slaves) == 1 && server.repl_backlog == NULL) {
        // A new history starts: nobody can continue an old one from here.
        changeReplicationId();
        clearReplicationId2();
        createReplicationBacklog();
        serverLog(LL_NOTICE, "Replication backlog created, my new replication IDs are '%s' and '%s'",
                  server.replid, server.replid2);
    }

    if (server.child_type == CHILD_TYPE_KSF && !ksfChildTargetsSockets()) {
        // Join the running disk snapshot when a replica already waits for it
        // with compatible needs: the new replica copies its accumulated
        // stream.
        client *slave = NULL;
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            slave = (client *)ln->value;
            if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_END &&
                (!(slave->flags & CLIENT_REPL_KSFONLY) || (c->flags & CLIENT_REPL_KSFONLY)))
                break;
        }
        // ln has to be tested, not slave: when the loop ends without a match, slave still points
        // at the last replica visited. The newcomer must have every capability of the one it
        // joins, since the running snapshot may rely on them; having more does no harm.
        if (ln && ((c->slave_capa & slave->slave_capa) == slave->slave_capa)) {
            if (!(c->flags & CLIENT_REPL_KSFONLY)) copyReplicaOutputBuffer(c, slave);
            // Say the snapshot was taken at offset 5000 and the stream is now at 5300. The
            // newcomer is told 5000 and has just been given the waiting replica's queued output,
            // which covers the 300 bytes since then. The current offset would make it skip them.
            replicationSetupSlaveForFullResync(c, slave->psync_initial_offset);
            serverLog(LL_NOTICE, "Waiting for end of BGSAVE for SYNC");
        } else {
            serverLog(LL_NOTICE,
                      "Can't attach the replica to the current BGSAVE. Waiting for next BGSAVE for SYNC");
        }
    } else if (server.child_type == CHILD_TYPE_KSF && ksfChildTargetsSockets()) {
        // A snapshot going to sockets reaches only the replicas it was started for, so this one
        // waits for the next.
        serverLog(LL_NOTICE, "Current BGSAVE has socket target. Waiting for next BGSAVE for SYNC");
    } else {
        // With a delay configured, the start is left to replicationStartPendingFork, so that
        // replicas arriving shortly after can share one transfer.
        if (server.repl_diskless_sync && (c->slave_capa & SLAVE_CAPA_EOF) &&
            server.repl_diskless_sync_delay) {
            serverLog(LL_NOTICE, "Delay next BGSAVE for diskless SYNC");
        } else if (!hasActiveChildProcess()) {
            startBgsaveForReplication(c->slave_capa);
        } else {
            serverLog(
                LL_NOTICE,
                "No BGSAVE in progress, but another BG operation is active. BGSAVE for replication delayed");
        }
    }
}

void psyncCommand(client *c) { syncCommand(c); }

// Starts the snapshot for replicas that syncCommand left waiting. It does nothing while another
// child runs, so it has to be called repeatedly for them to be served.
void replicationStartPendingFork(void) {
    if (hasActiveChildProcess() || server.slaves == NULL) return;
    int idle, max_idle = 0;
    int slaves_waiting = 0;
    int mincapa = -1;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START) {
            idle = (int)(server.unixtime - slave->lastinteraction);
            if (idle > max_idle) max_idle = idle;
            slaves_waiting++;
            // Keeps only the capabilities shared by all waiting replicas; -1 marks that none has
            // been seen yet. If one replica supports EOF and another does not, the result lacks it
            // and both are served from disk.
            mincapa = (mincapa == -1) ? slave->slave_capa : (mincapa & slave->slave_capa);
        }
    }
    // Disk snapshots start at once. A diskless one starts when the longest wait reaches the delay:
    // with a delay of 5 and replicas idle for 2 and 6 seconds, max_idle is 6 and both are served
    // now.
    if (slaves_waiting && (!server.repl_diskless_sync || max_idle >= server.repl_diskless_sync_delay))
        startBgsaveForReplication(mincapa);
}

// ---------------------------------------------------------------------------
// REPLCONF.

void replconfCommand(client *c) {
    // Options come in name and value pairs after the command name, so a valid argc is odd. Pairs
    // are applied as they are read: when a later one is refused, the earlier ones stay in effect.
    if ((c->argc % 2) == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    for (int j = 1; j < c->argc; j += 2) {
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "listening-port")) {
            long port;
            // The port a failover would make this server follow: a real one.
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 0, 65535, &port, NULL) != C_OK) return;
            c->slave_listening_port = (int)port;
        } else if (!strcasecmp(opt, "ip-address")) {
            sds addr = (sds)c->argv[j + 1]->ptr;
            if (sdslen(addr) < NET_HOST_STR_LEN) {
                if (c->slave_addr) sdsfree(c->slave_addr);
                c->slave_addr = sdsdup(addr);
            } else {
                addReplyErrorFormat(c,
                                    "REPLCONF ip-address provided by replica instance is too long: %zd bytes",
                                    sdslen(addr));
                return;
            }
        } else if (!strcasecmp(opt, "capa")) {
            // A capability not known here is ignored without an error, so a replica may announce
            // more than this server supports.
            const char *capa = (const char *)c->argv[j + 1]->ptr;
            if (!strcasecmp(capa, "eof"))
                c->slave_capa |= SLAVE_CAPA_EOF;
            else if (!strcasecmp(capa, "psync2"))
                c->slave_capa |= SLAVE_CAPA_PSYNC2;
        } else if (!strcasecmp(opt, "ack")) {
            // Replicas send this without waiting for a reply; others get none.
            if (!(c->flags & CLIENT_SLAVE)) return;
            long long offset;
            if ((getLongLongFromObject(c->argv[j + 1], &offset) != C_OK)) return;
            // The acknowledged offset never moves back, so a count made for WAIT cannot shrink
            // because of a late, lower report.
            if (offset > c->repl_ack_off) c->repl_ack_off = offset;
            // The time is renewed even if the offset did not advance, because an idle replica that
            // still reports counts as good in refreshGoodSlavesCount.
            c->repl_ack_time = server.unixtime;
            // A replica that finished reading a snapshot may let us notice
            // the end of the child at once.
            if (server.child_type == CHILD_TYPE_KSF && c->replstate == SLAVE_STATE_WAIT_BGSAVE_END)
                checkChildrenDone();
            // The replica was marked online earlier, but the rest of that step was held back until
            // its first acknowledgement.
            if (c->repl_put_online_on_ack && c->replstate == SLAVE_STATE_ONLINE) replicaPutOnline(c);
            return;
        } else if (!strcasecmp(opt, "getack")) {
            // The answer to GETACK is a REPLCONF ACK on the link to the master; the sender gets no
            // ordinary reply.
            if (server.masterhost && server.master) replicationSendAck();
            return;
        } else if (!strcasecmp(opt, "ksf-only")) {
            long ksf_only = 0;
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 0, 1, &ksf_only, NULL) != C_OK) return;
            if (ksf_only == 1)
                c->flags |= CLIENT_REPL_KSFONLY;
            else
                c->flags &= ~CLIENT_REPL_KSFONLY;
        } else {
            addReplyErrorFormat(c, "Unrecognized REPLCONF option: %s", opt);
            return;
        }
    }
    addReply(c, shared.ok);
}

// Completes a full resync once the replica has its snapshot. The write handler installed here lets
// the stream queued in the meantime flow to it.
void replicaPutOnline(client *slave) {
    slave->replstate = SLAVE_STATE_ONLINE;
    slave->repl_put_online_on_ack = 0;
    slave->repl_ack_time = server.unixtime;

    // Such a replica wanted the snapshot alone, so it is closed before being counted as good or
    // announced to modules.
    if (slave->flags & CLIENT_REPL_KSFONLY) {
        serverLog(LL_NOTICE, "Close the connection with replica %s as KSF transfer is complete",
                  replicationGetSlaveName(slave));
        freeClientAsync(slave);
        return;
    }
    if (connSetWriteHandler(slave->conn, sendReplyToClient) == C_ERR) {
        serverLog(LL_WARNING, "Unable to register writable event for replica bulk transfer: %s",
                  strerror(errno));
        freeClient(slave);
        return;
    }
    refreshGoodSlavesCount();
    moduleFireServerEvent(KELDOMODULE_EVENT_REPLICA_CHANGE, KELDOMODULE_SUBEVENT_REPLICA_ONLINE, NULL);
    serverLog(LL_NOTICE, "Synchronization with replica %s succeeded", replicationGetSlaveName(slave));
}

void replicationSendAck(void) {
    client *c = server.master;
    if (c == NULL) return;
    // Replies to the master are normally suppressed. The flag lets this one through and is cleared
    // right afterwards, so that replies to the master's own commands stay suppressed.
    c->flags |= CLIENT_MASTER_FORCE_REPLY;
    addReplyArrayLen(c, 3);
    addReplyBulkCString(c, "REPLCONF");
    addReplyBulkCString(c, "ACK");
    addReplyBulkLongLong(c, c->reploff);
    c->flags &= ~CLIENT_MASTER_FORCE_REPLY;
}

void refreshGoodSlavesCount(void) {
    // With either setting at zero the check is off, and the stored count is left as it was.
    if (!server.repl_min_slaves_to_write || !server.repl_min_slaves_max_lag) return;
    int good = 0;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        // With a maximum lag of 10 and the clock at 1000, a replica last heard from at 990 still
        // counts, while one last heard from at 989 does not.
        time_t lag = server.unixtime - (time_t)slave->repl_ack_time;
        if (slave->replstate == SLAVE_STATE_ONLINE && lag <= server.repl_min_slaves_max_lag) good++;
    }
    server.repl_good_slaves_count = good;
}

void removeKSFUsedToSyncReplicas(void) {
    // Dropping the mark while the option is off keeps a file made earlier from being deleted if
    // the option is turned on later.
    if (!server.ksf_del_sync_files) {
        server.ksfGeneratedByReplication = 0;
        return;
    }
    // The file is removed only if startBgsaveForReplication marked it and no form of persistence
    // is on; otherwise it may be the server's own saved dataset.
    if (!allPersistenceDisabled() || !server.ksfGeneratedByReplication) return;

    // A replica still waiting for or reading the file needs it.
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (slave->replstate == SLAVE_STATE_WAIT_BGSAVE_START ||
            slave->replstate == SLAVE_STATE_WAIT_BGSAVE_END || slave->replstate == SLAVE_STATE_SEND_BULK)
            return;
    }
    struct stat sb;
    // If the file cannot be examined, the mark stays set and a later call tries again.
    if (lstat(server.ksf_filename, &sb) == -1) return;
    server.ksfGeneratedByReplication = 0;
    serverLog(LL_NOTICE, "Removing the KSF file used to feed replicas in a persistence-less instance");
    backgroundUnlink(server.ksf_filename);
}
