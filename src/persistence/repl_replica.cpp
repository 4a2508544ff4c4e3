// Replication, replica side: the link to the master, the handshake, the
// partial resynchronisation, the cached master, switching between the
// master and replica roles, and the periodic replication work.

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/replication.h"
#include "server/commands/multi.h"
#include "server/keyspace/db.h"
#include "server/net/blocked.h"
#include "server/net/iothreads.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/net/listeners.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/ldbchild.h"

// Every synchronous read of the handshake reads one line of at most this.
#define REPL_HANDSHAKE_LINE_MAX 256

// Drives the replica's link to its master as a state machine held in server.repl_state.
// connectWithMaster opens the socket, syncWithMaster is entered again on each socket event to move
// the handshake forward, and slaveTryPartialResynchronization settles whether the old stream
// continues or a full snapshot follows. A lost link parks its client in server.cached_master, from
// which the next PSYNC takes its replication id and offset. The role switches cancel or restart
// this machinery. The range test here depends on the numeric order of the handshake states, so a
// new one must be declared between these two.
int slaveIsInHandshakeState(void) {
    return server.repl_state >= REPL_STATE_RECEIVE_PING_REPLY &&
           server.repl_state <= REPL_STATE_RECEIVE_PSYNC_REPLY;
}

// ---------------------------------------------------------------------------
// Synchronous commands of the handshake.

// Writes the command (words up to a NULL) with the 5-second timeout. NULL,
// or a new error string.
static sds sendCommand(connection *conn, ...) {
    va_list ap;
    size_t argslen = 0;
    sds cmdargs = sdsempty();
    va_start(ap, conn);
    while (1) {
        // The argument list must end with NULL: without it va_arg would read past the arguments
        // that were passed.
        const char *arg = va_arg(ap, const char *);
        if (arg == NULL) break;
        cmdargs = sdscatprintf(cmdargs, "$%zu\r\n%s\r\n", strlen(arg), arg);
        argslen++;
    }
    va_end(ap);
    // The word count is known only after the loop, so the header is built last and put in front:
    // PING alone becomes "*1\r\n$4\r\nPING\r\n".
    sds cmd = sdscatprintf(sdsempty(), "*%zu\r\n", argslen);
    cmd = sdscatsds(cmd, cmdargs);
    sdsfree(cmdargs);

    ssize_t written =
        connSyncWrite(conn, cmd, (ssize_t)sdslen(cmd), (long long)server.repl_syncio_timeout * 1000);
    int ok = written == (ssize_t)sdslen(cmd);
    sdsfree(cmd);
    // The leading '-' gives a local failure the same form as an error reply from the master. The
    // caller owns the string and frees it.
    if (!ok) return sdscatprintf(sdsempty(), "-Writing to master: %s", connGetLastError(conn));
    return NULL;
}

// One line of at most 256 bytes; on failure "-Reading from master: ...".
static sds receiveSynchronousReply(connection *conn) {
    char buf[REPL_HANDSHAKE_LINE_MAX];
    if (connSyncReadLine(conn, buf, sizeof(buf), (long long)server.repl_syncio_timeout * 1000) == -1)
        return sdscatprintf(sdsempty(), "-Reading from master: %s", strerror(errno));
    // An empty line counts as traffic too, so a master that only sends keep-alive newlines still
    // refreshes this time.
    server.repl_transfer_lastio = server.unixtime;
    return sdsnew(buf);
}

// ---------------------------------------------------------------------------
// The master client and the cached master.

void replicationCreateMasterClient(connection *conn, int dbid) {
    server.master = createClient(conn);
    // conn is NULL when replicationCacheMasterUsingMyself wants only the bookkeeping of a master
    // client, with no link behind it.
    if (conn) connSetReadHandler(server.master->conn, readQueryFromClient);
    // Nothing the master sends may block its link.
    server.master->flags |= CLIENT_MASTER | CLIENT_DENY_BLOCKING;
    server.master->authenticated = 1;
    server.master->user = NULL; // unrestricted
    // The offset comes from the +FULLRESYNC line, or from our own history when a master turns into
    // a replica. It is still -1 if the master gave no usable offset, which is the case tested
    // below.
    server.master->reploff = server.master_initial_offset;
    server.master->read_reploff = server.master->reploff;
    memcpy(server.master->replid, server.master_replid, sizeof(server.master_replid));
    // Without a known offset no acknowledgement can be sent.
    if (server.master->reploff == -1) server.master->flags |= CLIENT_PRE_PSYNC;
    if (dbid != -1) selectDb(server.master, dbid);
}

// The event is fired first because it depends on the old state: once repl_state is
// REPL_STATE_CONNECT, nothing tells that the link had been up.
void replicationHandleMasterDisconnection(void) {
    if (server.repl_state == REPL_STATE_CONNECTED)
        moduleFireServerEvent(KELDOMODULE_EVENT_MASTER_LINK_CHANGE, KELDOMODULE_SUBEVENT_MASTER_LINK_DOWN,
                              NULL);
    // The pointer is dropped without freeing the client; replicationCacheMaster has stored it in
    // cached_master by then.
    server.master = NULL;
    server.repl_state = REPL_STATE_CONNECT;
    server.repl_down_since = server.unixtime;
    // Both role switches clear masterhost before they free the master client, so a disconnection
    // handled during that time does not reconnect to the master being left.
    if (server.masterhost) {
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d", server.masterhost, server.masterport);
        connectWithMaster();
    }
}

// Strips the client of everything tied to the broken link and keeps its replication id and applied
// offset for the next PSYNC. c must be server.master, since the body uses both names for the same
// client. The cached slot must be empty, or the client in it would be lost.
void replicationCacheMaster(client *c) {
    serverAssert(server.master != NULL && server.cached_master == NULL);
    serverLog(LL_NOTICE, "Caching the disconnected master state.");

    unlinkClient(c);
    // Bytes received but not yet applied are thrown away with the buffers. With 1200 bytes read
    // and 1000 applied, the last 200 are dropped and the next PSYNC asks from 1001.
    sdsclear(server.master->querybuf);
    sdsclear(server.master->pending_querybuf);
    server.master->qb_pos = 0;
    // What was read but not applied is read again after the resync.
    server.master->read_reploff = server.master->reploff;
    // A half-queued transaction and unsent replies belong to the old connection; left in place,
    // they would carry over to the resurrected client.
    if (c->flags & CLIENT_MULTI) discardTransaction(c);
    listEmpty(c->reply);
    c->sentlen = 0;
    c->reply_bytes = 0;
    c->bufpos = 0;
    resetClient(c);

    server.cached_master = server.master;
    // Both strings describe the old connection, and the client will get another one if it is
    // resurrected.
    if (c->peerid) {
        sdsfree(c->peerid);
        c->peerid = NULL;
    }
    if (c->sockname) {
        sdsfree(c->sockname);
        c->sockname = NULL;
    }
    // This comes last: it clears server.master and may begin a new connection at once, so
    // cached_master must already hold the client.
    replicationHandleMasterDisconnection();
}

// Does nothing when the slot is empty, so callers need no check. Clearing the pointer afterwards
// is what lets the assertion in replicationCacheMaster hold the next time.
void replicationDiscardCachedMaster(void) {
    if (server.cached_master == NULL) return;
    serverLog(LL_NOTICE, "Discarding previously cached master state.");
    server.cached_master->flags &= ~CLIENT_MASTER;
    freeClient(server.cached_master);
    server.cached_master = NULL;
}

// Builds a master client without a connection from this server's own id and offset, then moves it
// to the cached slot. With master_repl_offset at 5000, the next PSYNC sends our own id and asks
// for 5001. The slot is overwritten without a free, so the caller empties it first, as
// replicationSetMaster does.
void replicationCacheMasterUsingMyself(void) {
    serverLog(LL_NOTICE,
              "Before turning into a replica, using my own master parameters to synthesize a cached "
              "master: I may be able to synchronize with the new master with just a partial transfer.");
    server.master_initial_offset = server.master_repl_offset;
    replicationCreateMasterClient(NULL, -1);
    // replicationCreateMasterClient copied master_replid, the id kept for a remote master; the
    // history offered here is our own, so replid replaces it.
    memcpy(server.master->replid, server.replid, sizeof(server.replid));
    unlinkClient(server.master);
    server.cached_master = server.master;
    server.master = NULL;
}

// The reverse of replicationCacheMaster: the parked client gets the new connection and goes on
// from its applied offset, with its id and selected database intact.
static void replicationResurrectCachedMaster(connection *conn) {
    server.master = server.cached_master;
    server.cached_master = NULL;
    server.master->conn = conn;
    // Handlers are given only the connection, so the client must be reachable through it before
    // the read handler is installed.
    connSetPrivateData(server.master->conn, server.master);
    // Close requests left from the old link would otherwise end the new one.
    server.master->flags &= ~(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP);
    server.master->authenticated = 1;
    server.master->lastinteraction = server.unixtime;
    server.repl_state = REPL_STATE_CONNECTED;
    server.repl_down_since = 0;
    moduleFireServerEvent(KELDOMODULE_EVENT_MASTER_LINK_CHANGE, KELDOMODULE_SUBEVENT_MASTER_LINK_UP, NULL);

    linkClient(server.master);
    if (connSetReadHandler(server.master->conn, readQueryFromClient)) {
        serverLog(LL_WARNING,
                  "Error resurrecting the cached master, impossible to add the readable handler: %s",
                  strerror(errno));
        // The free is deferred because the code below and the callers go on after this point, and
        // the check for pending replies still uses server.master.
        freeClientAsync(server.master);
    }
    if (clientHasPendingReplies(server.master)) {
        if (connSetWriteHandler(server.master->conn, sendReplyToClient)) {
            serverLog(LL_WARNING,
                      "Error resurrecting the cached master, impossible to add the writable handler: %s",
                      strerror(errno));
            freeClientAsync(server.master);
        }
    }
}

// ---------------------------------------------------------------------------
// Partial resynchronisation, replica side.

int slaveTryPartialResynchronization(connection *conn, int read_reply) {
    // Works in two calls. With read_reply 0 it sends PSYNC and returns PSYNC_WAIT_REPLY or
    // PSYNC_WRITE_ERROR; with 1, on a later readable event, it reads one line and returns the
    // outcome.
    if (!read_reply) {
        // The -1 stands until a valid +FULLRESYNC line replaces it. If none comes, the master
        // client created after the load is marked CLIENT_PRE_PSYNC.
        server.master_initial_offset = -1;
        const char *psync_replid;
        char psync_offset[32];
        if (server.cached_master) {
            psync_replid = server.cached_master->replid;
            // reploff is the last byte applied and PSYNC names the first byte wanted: 1000 applied
            // gives "1001".
            snprintf(psync_offset, sizeof(psync_offset), "%lld", server.cached_master->reploff + 1);
            serverLog(LL_NOTICE, "Trying a partial resynchronization (request %s:%s).", psync_replid,
                      psync_offset);
        } else {
            serverLog(LL_NOTICE, "Partial resynchronization not possible (no cached master)");
            psync_replid = "?";
            memcpy(psync_offset, "-1", 3);
        }
        sds reply;
        if (server.failover_state == FAILOVER_IN_PROGRESS)
            reply = sendCommand(conn, "PSYNC", psync_replid, psync_offset, "FAILOVER", NULL);
        else
            reply = sendCommand(conn, "PSYNC", psync_replid, psync_offset, NULL);
        if (reply != NULL) {
            serverLog(LL_WARNING, "Unable to send PSYNC to master: %s", reply);
            sdsfree(reply);
            connSetReadHandler(conn, NULL);
            return PSYNC_WRITE_ERROR;
        }
        return PSYNC_WAIT_REPLY;
    }

    sds reply = receiveSynchronousReply(conn);
    if (sdslen(reply) == 0) {
        // A keep-alive newline while the master prepares.
        sdsfree(reply);
        return PSYNC_WAIT_REPLY;
    }
    // The handshake handler is done once a real reply is in; a transfer or a resurrected master
    // installs its own. The keep-alive case above returns earlier and keeps the handler, so the
    // next line comes back here.
    connSetReadHandler(conn, NULL);

    if (!strncmp(reply, "+FULLRESYNC", 11)) {
        char *replid = NULL, *offset = NULL;
        replid = strchr(reply, ' ');
        if (replid) {
            replid++;
            offset = strchr(replid, ' ');
            if (offset) offset++;
        }
        long long initial_offset;
        // The line reads "+FULLRESYNC <id> <offset>". offset points just past the second space, so
        // offset - replid - 1 is the length of the id: for 40 characters the pointers are 41
        // apart.
        if (!replid || !offset || (offset - replid - 1) != CONFIG_RUN_ID_SIZE ||
            !replicationParseOffset(offset, strlen(offset), &initial_offset)) {
            serverLog(LL_WARNING, "Master replied with wrong +FULLRESYNC syntax.");
            // A malformed line still counts as a full resync. The id is blanked and the initial
            // offset stays -1, so no later step relies on a position that was not understood.
            memset(server.master_replid, 0, CONFIG_RUN_ID_SIZE + 1);
        } else {
            memcpy(server.master_replid, replid, (size_t)(offset - replid - 1));
            server.master_replid[CONFIG_RUN_ID_SIZE] = '\0';
            server.master_initial_offset = initial_offset;
            serverLog(LL_NOTICE, "Full resync from master: %s:%lld", server.master_replid,
                      server.master_initial_offset);
        }
        replicationDiscardCachedMaster();
        sdsfree(reply);
        return PSYNC_FULLRESYNC;
    }

    if (!strncmp(reply, "+CONTINUE", 9)) {
        if (server.cached_master == NULL) {
            // We asked with "?": there is nothing to continue. A master that
            // answers this way is not trusted with our data.
            serverLog(LL_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
            sdsfree(reply);
            return PSYNC_TRY_LATER;
        }
        serverLog(LL_NOTICE, "Successful partial resynchronization with master.");

        char *start = reply + 9;
        char *end = reply + 9;
        while (end[0] != '\r' && end[0] != '\n' && end[0] != '\0') end++;
        // A bare "+CONTINUE" gives length 0 and the known id is kept. "+CONTINUE <id>" gives the
        // full id length once the space is skipped.
        if (start[0] == ' ') start++;
        if (end - start == CONFIG_RUN_ID_SIZE) {
            char new_id[CONFIG_RUN_ID_SIZE + 1];
            memcpy(new_id, start, CONFIG_RUN_ID_SIZE);
            new_id[CONFIG_RUN_ID_SIZE] = '\0';
            if (strcmp(new_id, server.cached_master->replid)) {
                serverLog(LL_WARNING, "Master replication ID changed to %s", new_id);
                // The old id becomes the secondary one, with its limit one past our offset: at
                // offset 1000 the limit is 1001. It must be saved before the new id is copied over
                // cached_master->replid.
                memcpy(server.replid2, server.cached_master->replid, sizeof(server.replid2));
                server.second_replid_offset = server.master_repl_offset + 1;
                memcpy(server.replid, new_id, sizeof(server.replid));
                memcpy(server.cached_master->replid, new_id, sizeof(server.replid));
                // Our replicas must learn the new id.
                disconnectSlaves();
            }
        }
        sdsfree(reply);
        replicationResurrectCachedMaster(conn);
        if (server.repl_backlog == NULL) createReplicationBacklog();
        return PSYNC_CONTINUE;
    }

    // The refusal is temporary, so the cached master is kept and the next attempt can still ask
    // for a partial resync.
    if (!strncmp(reply, "-NOMASTERLINK", 13) || !strncmp(reply, "-LOADING", 8)) {
        serverLog(LL_NOTICE, "Master is currently unable to PSYNC but should be in the future: %s", reply);
        sdsfree(reply);
        return PSYNC_TRY_LATER;
    }

    // Either way the result is PSYNC_NOT_SUPPORTED; only the log line differs. The cached master
    // goes because the plain SYNC that follows replaces the dataset.
    if (strncmp(reply, "-ERR", 4)) {
        serverLog(LL_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
    } else {
        serverLog(LL_NOTICE, "Master does not support PSYNC or is in error state (reply: %s)", reply);
    }
    sdsfree(reply);
    replicationDiscardCachedMaster();
    return PSYNC_NOT_SUPPORTED;
}

// ---------------------------------------------------------------------------
// The handshake.

void syncWithMaster(connection *conn) {
    // Each event resumes at the block that matches repl_state. A block that has to wait for the
    // master returns, while one that can go on sets the next state and falls through to the block
    // below it.
    sds err = NULL;
    int psync_result;

    // Made a master meanwhile.
    if (server.repl_state == REPL_STATE_NONE) {
        connClose(conn);
        return;
    }

    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error condition on socket for SYNC: %s", connGetLastError(conn));
        goto error;
    }

    if (server.repl_state == REPL_STATE_CONNECTING) {
        serverLog(LL_NOTICE, "Non blocking connect for SYNC fired the event.");
        // From here on, replies from the master wake this function. The write handler served only
        // to report the connect and would keep firing on a writable socket.
        connSetReadHandler(conn, syncWithMaster);
        connSetWriteHandler(conn, NULL);
        server.repl_state = REPL_STATE_RECEIVE_PING_REPLY;
        err = sendCommand(conn, "PING", NULL);
        if (err) goto write_error;
        return;
    }

    if (server.repl_state == REPL_STATE_RECEIVE_PING_REPLY) {
        err = receiveSynchronousReply(conn);
        // A master that requires authentication answers PING with one of these errors. It is
        // reachable all the same, and AUTH is sent in the next step.
        if (err[0] != '+' && strncmp(err, "-NOAUTH", 7) != 0 && strncmp(err, "-NOPERM", 7) != 0 &&
            strncmp(err, "-ERR operation not permitted", 28) != 0) {
            serverLog(LL_WARNING, "Error reply to PING from master: '%s'", err);
            sdsfree(err);
            goto error;
        }
        serverLog(LL_NOTICE, "Master replied to PING, replication can continue...");
        sdsfree(err);
        err = NULL;
        server.repl_state = REPL_STATE_SEND_HANDSHAKE;
    }

    if (server.repl_state == REPL_STATE_SEND_HANDSHAKE) {
        // The commands go out back to back and their replies are read later, in the same order,
        // one per state. An optional command skipped here must have its reply state skipped below
        // under the same condition, or every later reply would be matched to the wrong command.
        if (server.masterauth) {
            if (server.masteruser)
                err = sendCommand(conn, "AUTH", server.masteruser, server.masterauth, NULL);
            else
                err = sendCommand(conn, "AUTH", server.masterauth, NULL);
            if (err) goto write_error;
        }
        char portstr[LONG_STR_SIZE];
        int port = server.slave_announce_port ? server.slave_announce_port : server.port;
        snprintf(portstr, sizeof(portstr), "%d", port);
        err = sendCommand(conn, "REPLCONF", "listening-port", portstr, NULL);
        if (err) goto write_error;
        if (server.slave_announce_ip) {
            err = sendCommand(conn, "REPLCONF", "ip-address", server.slave_announce_ip, NULL);
            if (err) goto write_error;
        }
        err = sendCommand(conn, "REPLCONF", "capa", "eof", "capa", "psync2", NULL);
        if (err) goto write_error;
        server.repl_state = REPL_STATE_RECEIVE_AUTH_REPLY;
        return;
    }

    // No AUTH was sent, so no reply to it will come; waiting here would consume the listening-port
    // reply instead.
    if (server.repl_state == REPL_STATE_RECEIVE_AUTH_REPLY && !server.masterauth)
        server.repl_state = REPL_STATE_RECEIVE_PORT_REPLY;

    if (server.repl_state == REPL_STATE_RECEIVE_AUTH_REPLY) {
        err = receiveSynchronousReply(conn);
        if (err[0] == '-') {
            serverLog(LL_WARNING, "Unable to AUTH to MASTER: %s", err);
            sdsfree(err);
            goto error;
        }
        sdsfree(err);
        err = NULL;
        server.repl_state = REPL_STATE_RECEIVE_PORT_REPLY;
        return;
    }

    if (server.repl_state == REPL_STATE_RECEIVE_PORT_REPLY) {
        err = receiveSynchronousReply(conn);
        if (err[0] == '-')
            serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF listening-port: %s",
                      err);
        sdsfree(err);
        err = NULL;
        server.repl_state = REPL_STATE_RECEIVE_IP_REPLY;
        return;
    }

    if (server.repl_state == REPL_STATE_RECEIVE_IP_REPLY && !server.slave_announce_ip)
        server.repl_state = REPL_STATE_RECEIVE_CAPA_REPLY;

    if (server.repl_state == REPL_STATE_RECEIVE_IP_REPLY) {
        err = receiveSynchronousReply(conn);
        if (err[0] == '-')
            serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF ip-address: %s", err);
        sdsfree(err);
        err = NULL;
        server.repl_state = REPL_STATE_RECEIVE_CAPA_REPLY;
        return;
    }

    if (server.repl_state == REPL_STATE_RECEIVE_CAPA_REPLY) {
        err = receiveSynchronousReply(conn);
        if (err[0] == '-')
            serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF capa: %s", err);
        sdsfree(err);
        err = NULL;
        // This was the last outstanding reply, so PSYNC is sent in the same call rather than on
        // another event.
        server.repl_state = REPL_STATE_SEND_PSYNC;
    }

    if (server.repl_state == REPL_STATE_SEND_PSYNC) {
        if (slaveTryPartialResynchronization(conn, 0) == PSYNC_WRITE_ERROR) {
            // The callee has already logged and freed its own error, while the write_error label
            // needs a string to log and free.
            err = sdsnew("Write error sending the PSYNC command.");
            abortFailover("Write error to failover target");
            goto write_error;
        }
        server.repl_state = REPL_STATE_RECEIVE_PSYNC_REPLY;
        return;
    }

    if (server.repl_state != REPL_STATE_RECEIVE_PSYNC_REPLY) {
        serverLog(LL_WARNING,
                  "syncWithMaster(): state machine error, state should be RECEIVE_PSYNC but is %d",
                  server.repl_state);
        goto error;
    }

    psync_result = slaveTryPartialResynchronization(conn, 1);
    // The state and the read handler are unchanged, so the next line from the master is read as
    // the PSYNC reply.
    if (psync_result == PSYNC_WAIT_REPLY) return;

    if (server.failover_state == FAILOVER_IN_PROGRESS) {
        if (psync_result == PSYNC_CONTINUE || psync_result == PSYNC_FULLRESYNC) {
            clearFailoverState();
        } else {
            abortFailover("Failover target rejected psync request");
            return;
        }
    }

    if (psync_result == PSYNC_TRY_LATER) goto error;

    // The connection already belongs to the resurrected master client and repl_state is
    // REPL_STATE_CONNECTED, so the handshake just ends.
    if (psync_result == PSYNC_CONTINUE) {
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Master accepted a Partial Resynchronization.");
        return;
    }

    // A full synchronisation: our replicas and backlog describe a history
    // that is about to be replaced.
    disconnectSlaves();
    // loadTransferPayload creates a new backlog once the snapshot is loaded and the new offset is
    // known.
    if (server.repl_backlog) freeReplicationBacklog();

    if (psync_result == PSYNC_NOT_SUPPORTED) {
        serverLog(LL_NOTICE, "Retrying with SYNC...");
        // SYNC is answered with the payload directly, without a +FULLRESYNC line, so the master's
        // offset stays unknown for this link.
        if (connSyncWrite(conn, (char *)"SYNC\r\n", 6, (long long)server.repl_syncio_timeout * 1000) == -1) {
            serverLog(LL_WARNING, "I/O error writing to MASTER: %s", connGetLastError(conn));
            goto error;
        }
    }

    if (replicationStartTransfer(conn) == C_ERR) goto error;
    return;

// Leaves the state at REPL_STATE_CONNECT without connecting again, unlike
// cancelReplicationHandshake(1), which retries at once.
error:
    connClose(conn);
    server.repl_transfer_s = NULL;
    if (server.repl_transfer_fd != -1) close(server.repl_transfer_fd);
    if (server.repl_transfer_tmpfile) zfree(server.repl_transfer_tmpfile);
    server.repl_transfer_tmpfile = NULL;
    server.repl_transfer_fd = -1;
    server.repl_state = REPL_STATE_CONNECT;
    return;

write_error:
    serverLog(LL_WARNING, "Sending command to master in replication handshake: %s", err);
    sdsfree(err);
    goto error;
}

int connectWithMaster(void) {
    // A forked debugging session connects nowhere.
    if (inLdbChild()) return C_ERR;
    // The connect is asynchronous: C_OK means only that it has begun, and syncWithMaster learns
    // the outcome. On failure repl_state is not touched; the callers here set REPL_STATE_CONNECT
    // beforehand, so it remains in place.
    server.repl_transfer_s = connCreateSocket();
    if (connConnect(server.repl_transfer_s, server.masterhost, server.masterport,
                    server.bindaddr_count ? server.bindaddr[0] : NULL, syncWithMaster) == C_ERR) {
        serverLog(LL_WARNING, "Unable to connect to MASTER: %s", connGetLastError(server.repl_transfer_s));
        connClose(server.repl_transfer_s);
        server.repl_transfer_s = NULL;
        return C_ERR;
    }
    server.repl_transfer_lastio = server.unixtime;
    server.repl_state = REPL_STATE_CONNECTING;
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync started");
    return C_OK;
}

// Leaves repl_state alone, because callers still decide by its old value;
// cancelReplicationHandshake sets it afterwards.
void undoConnectWithMaster(void) {
    connClose(server.repl_transfer_s);
    server.repl_transfer_s = NULL;
}

// Returns 1 when a connection attempt, handshake or transfer was stopped, and 0 when there was
// none, in which case nothing changes and no reconnect is made.
int cancelReplicationHandshake(int reconnect) {
    if (server.repl_state == REPL_STATE_TRANSFER) {
        replicationAbortSyncTransfer();
    } else if (server.repl_state == REPL_STATE_CONNECTING || slaveIsInHandshakeState()) {
        undoConnectWithMaster();
    } else {
        return 0;
    }
    // Set after the cleanup, since replicationAbortSyncTransfer asserts REPL_STATE_TRANSFER, and
    // before connectWithMaster, which moves on to REPL_STATE_CONNECTING.
    server.repl_state = REPL_STATE_CONNECT;
    if (reconnect) {
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d after failure", server.masterhost,
                  server.masterport);
        connectWithMaster();
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Switching roles.

void replicationSetMaster(char *ip, int port) {
    // Must be read before masterhost is cleared below, which would make every server look like a
    // master.
    int was_master = server.masterhost == NULL;

    // ip may be masterhost itself: copy it first.
    char *newhost = zstrdup(ip);
    zfree(server.masterhost);
    server.masterhost = NULL;
    if (server.master) freeClient(server.master);
    disconnectAllBlockedClients();

    server.masterhost = newhost;
    server.masterport = port;
    setOOMScoreAdj(-1);

    disconnectSlaves();
    // Any attempt under way targets the previous host. Passing 0 holds back the reconnect until
    // the end of this function.
    cancelReplicationHandshake(0);
    // Only a former master has a history of its own to offer. A replica that is pointed at another
    // master keeps whatever cached master it has.
    if (was_master) {
        replicationDiscardCachedMaster();
        replicationCacheMasterUsingMyself();
    }

    moduleFireServerEvent(KELDOMODULE_EVENT_REPLICATION_ROLE_CHANGED,
                          KELDOMODULE_SUBEVENT_REPLROLE_NOW_REPLICA, NULL);
    if (server.repl_state == REPL_STATE_CONNECTED)
        moduleFireServerEvent(KELDOMODULE_EVENT_MASTER_LINK_CHANGE, KELDOMODULE_SUBEVENT_MASTER_LINK_DOWN,
                              NULL);

    server.repl_state = REPL_STATE_CONNECT;
    serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", server.masterhost, server.masterport);
    connectWithMaster();
}

void replicationUnsetMaster(void) {
    if (server.masterhost == NULL) return;

    if (server.repl_state == REPL_STATE_CONNECTED)
        moduleFireServerEvent(KELDOMODULE_EVENT_MASTER_LINK_CHANGE, KELDOMODULE_SUBEVENT_MASTER_LINK_DOWN,
                              NULL);

    // masterhost is cleared before the client is freed, so nothing in between can start a
    // reconnect.
    zfree(server.masterhost);
    server.masterhost = NULL;
    if (server.master) freeClient(server.master);
    // Follows the free, so a master client that ended up in the cached slot is discarded as well.
    replicationDiscardCachedMaster();
    cancelReplicationHandshake(0);

    // Our history stays valid under the old id for replicas that follow us.
    shiftReplicationId();
    disconnectSlaves();
    // If a handshake event still arrives, syncWithMaster sees this state and closes its
    // connection.
    server.repl_state = REPL_STATE_NONE;
    server.slaveseldb = -1;
    setOOMScoreAdj(-1);
    server.repl_no_slaves_since = server.unixtime;
    server.repl_down_since = 0;

    moduleFireServerEvent(KELDOMODULE_EVENT_REPLICATION_ROLE_CHANGED,
                          KELDOMODULE_SUBEVENT_REPLROLE_NOW_MASTER, NULL);

    // The append-only file was stopped for a synchronisation.
    if (server.aof_enabled && server.aof_state == AOF_OFF) restartAOFAfterSYNC();
}
