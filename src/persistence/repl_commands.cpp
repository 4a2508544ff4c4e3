// Replication commands: REPLICAOF/SLAVEOF, ROLE and WAIT with the
// acknowledgement bookkeeping behind it, and the replica script cache.

#include <cstring>
#include <strings.h>

#include "cluster/cluster.h"
#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "persistence/replication.h"
#include "server/keyspace/expire.h"
#include "server/net/blocked.h"
#include "server/net/client.h"
#include "server/net/clientcmd.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/dicttypes.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// The replica script cache.

void replicationScriptCacheInit(void) {
    // The limit counts digests: replicationScriptCacheAdd evicts the oldest once the list holds
    // 10000. The dict answers lookups and owns the strings, while the list shares the same
    // pointers and keeps their order of arrival.
    server.repl_scriptcache_size = 10000;
    server.repl_scriptcache_dict = dictCreate(&replicaScriptCacheDictType, NULL);
    server.repl_scriptcache_fifo = listCreate();
}

// The dict frees the digests. The list has no free method and drops only its nodes, so no string
// is freed twice.
void replicationScriptCacheFlush(void) {
    if (server.repl_scriptcache_dict == NULL) return;
    dictEmpty(server.repl_scriptcache_dict, NULL);
    listRelease(server.repl_scriptcache_fifo);
    server.repl_scriptcache_fifo = listCreate();
}

// Remembers a copy of sha1, evicting the oldest digest when the cache is full. The digest must not
// be cached yet: dictAdd fails on a duplicate and the assertion stops the server, so check with
// replicationScriptCacheExists first.
void replicationScriptCacheAdd(sds sha1) {
    if (server.repl_scriptcache_dict == NULL) return; // not initialised: nothing is remembered
    if (listLength(server.repl_scriptcache_fifo) == (unsigned long)server.repl_scriptcache_size) {
        // New digests enter at the head, so the tail is the oldest. The dict entry goes first,
        // while the string is still there to be looked up.
        listNode *ln = listLast(server.repl_scriptcache_fifo);
        sds oldest = (sds)listNodeValue(ln);
        int retval = dictDelete(server.repl_scriptcache_dict, oldest); // frees oldest
        serverAssert(retval == DICT_OK);
        listDelNode(server.repl_scriptcache_fifo, ln);
    }
    sds key = sdsdup(sha1);
    int retval = dictAdd(server.repl_scriptcache_dict, key, NULL);
    listAddNodeHead(server.repl_scriptcache_fifo, key);
    serverAssert(retval == DICT_OK);
}

int replicationScriptCacheExists(sds sha1) {
    return server.repl_scriptcache_dict != NULL && dictFind(server.repl_scriptcache_dict, sha1) != NULL;
}

// ---------------------------------------------------------------------------
// REPLICAOF and ROLE.

void replicaofCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "REPLICAOF not allowed in cluster mode.");
        return;
    }
    if (server.failover_state != NO_FAILOVER) {
        addReplyError(c, "REPLICAOF not allowed while failing over.");
        return;
    }

    // Our master cannot change whom we follow: the link it came on would be
    // freed while its command still runs. Ignored (the master gets no
    // replies anyway).
    if (c->flags & CLIENT_MASTER) return;

    // On a server that is already a master, NO ONE changes nothing and still answers OK.
    if (!strcasecmp((char *)c->argv[1]->ptr, "no") && !strcasecmp((char *)c->argv[2]->ptr, "one")) {
        if (server.masterhost) {
            replicationUnsetMaster();
            sds client = catClientInfoString(sdsempty(), c);
            serverLog(LL_NOTICE, "MASTER MODE enabled (user request from '%s')", client);
            sdsfree(client);
        }
    } else {
        long port;
        if (c->flags & CLIENT_SLAVE) {
            // A replica asking this would make a loop of one link.
            addReplyError(c, "Command is not valid when client is a replica.");
            return;
        }
        // A port outside 0..65535 could not be connected to, and CONFIG
        // REWRITE would write it into a file the next start refuses.
        if (getRangeLongFromObjectOrReply(c, c->argv[2], 0, 65535, &port, NULL) != C_OK) return;

        // Repeating the current master must not restart the link. Hosts are compared as text, so
        // another name for the same machine counts as a new master.
        if (server.masterhost && !strcasecmp(server.masterhost, (char *)c->argv[1]->ptr) &&
            server.masterport == port) {
            serverLog(LL_NOTICE, "REPLICAOF would result into synchronization with the master we are already "
                                 "connected with. No operation performed.");
            addReplyProto(c, "+OK Already connected to specified master\r\n", 43);
            return;
        }
        replicationSetMaster((char *)c->argv[1]->ptr, (int)port);
        sds client = catClientInfoString(sdsempty(), c);
        serverLog(LL_NOTICE, "REPLICAOF %s:%d enabled (user request from '%s')", server.masterhost,
                  server.masterport, client);
        sdsfree(client);
    }
    addReply(c, shared.ok);
}

static const char *linkStateName(int state) {
    switch (state) {
        case REPL_STATE_NONE: return "none";
        case REPL_STATE_CONNECT: return "connect";
        case REPL_STATE_CONNECTING: return "connecting";
        case REPL_STATE_TRANSFER: return "sync";
        case REPL_STATE_CONNECTED: return "connected";
        default:
            // Relies on the handshake states having consecutive values; one numbered outside this
            // range would be reported as unknown.
            if (state >= REPL_STATE_RECEIVE_PING_REPLY && state <= REPL_STATE_RECEIVE_PSYNC_REPLY)
                return "handshake";
            return "unknown";
    }
}

void roleCommand(client *c) {
    if (server.masterhost == NULL) {
        addReplyArrayLen(c, 3);
        addReplyBulkCBuffer(c, "master", 6);
        addReplyLongLong(c, server.master_repl_offset);
        // Replicas that are not online or have no known address are skipped, so the length is
        // filled in after the loop: with three replicas, one of them not online, it becomes 2.
        void *mbcount = addReplyDeferredLen(c);
        int slaves = 0;
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *slave = (client *)ln->value;
            char ip[NET_IP_STR_LEN];
            const char *slaveaddr = slave->slave_addr;
            if (!slaveaddr) {
                if (connPeerToString(slave->conn, ip, sizeof(ip), NULL) == -1) continue;
                slaveaddr = ip;
            }
            if (slave->replstate != SLAVE_STATE_ONLINE) continue;
            addReplyArrayLen(c, 3);
            addReplyBulkCString(c, slaveaddr);
            addReplyBulkLongLong(c, slave->slave_listening_port);
            addReplyBulkLongLong(c, slave->repl_ack_off);
            slaves++;
        }
        setDeferredArrayLen(c, mbcount, slaves);
    } else {
        addReplyArrayLen(c, 5);
        addReplyBulkCBuffer(c, "slave", 5);
        addReplyBulkCString(c, server.masterhost);
        addReplyLongLong(c, server.masterport);
        addReplyBulkCString(c, linkStateName(server.repl_state));
        // Without a live master client the offset is given as -1, even if a cached master still
        // holds one.
        addReplyLongLong(c, server.master ? server.master->reploff : -1);
    }
}

// Returns how far this replica has followed its master, from the live link or else from the cached
// master. A server with no master configured, or with neither client, gets 0.
long long replicationGetSlaveOffset(void) {
    long long offset = 0;
    if (server.masterhost != NULL) {
        if (server.master)
            offset = server.master->reploff;
        else if (server.cached_master)
            offset = server.cached_master->reploff;
    }
    return offset < 0 ? 0 : offset;
}

// ---------------------------------------------------------------------------
// WAIT.

int replicationCountAcksByOffset(long long offset) {
    int count = 0;
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *slave = (client *)ln->value;
        if (slave->replstate != SLAVE_STATE_ONLINE) continue;
        // repl_ack_off is the highest offset the replica has reported through REPLCONF ACK, so one
        // at 700 counts for offset 700 and anything below.
        if (slave->repl_ack_off >= offset) count++;
    }
    return count;
}

void replicationRequestAckFromSlaves(void) { server.get_ack_from_slaves = 1; }

void waitCommand(client *c) {
    if (server.masterhost) {
        addReplyError(
            c, "WAIT cannot be used with replica instances. Please also note that since Keldo 4.0 if a "
               "replica is configured to be writable (which is not the default) writes to replicas are "
               "just local and are not propagated.");
        return;
    }

    long numreplicas;
    long long timeout;
    if (getLongFromObjectOrReply(c, c->argv[1], &numreplicas, NULL) != C_OK) return;
    if (getTimeoutFromObjectOrReply(c, c->argv[2], &timeout, UNIT_MILLISECONDS) != C_OK) return;

    long long offset = c->woff;
    // Acknowledgements that have already arrived may be enough, and a numreplicas of 0 is met by
    // any count, so neither case blocks.
    int ackreplicas = replicationCountAcksByOffset(offset);
    // A client that may not block (inside MULTI, or the client replaying
    // the append-only file) gets the count at once.
    if (ackreplicas >= numreplicas || c->flags & (CLIENT_MULTI | CLIENT_DENY_BLOCKING)) {
        addReplyLongLong(c, ackreplicas);
        return;
    }

    c->bpop.timeout = timeout;
    c->bpop.reploffset = offset;
    c->bpop.numreplicas = (int)numreplicas;
    // The bpop fields are filled in before the client is listed, because
    // processClientsWaitingReplicas reads them from here. unblockClientWaitingReplicas asserts
    // that a client it is given is on this list.
    listAddNodeHead(server.clients_waiting_acks, c);
    blockClient(c, BLOCKED_WAIT);
    replicationRequestAckFromSlaves();
}

void unblockClientWaitingReplicas(client *c) {
    listNode *ln = listSearchKey(server.clients_waiting_acks, c);
    serverAssert(ln != NULL);
    listDelNode(server.clients_waiting_acks, ln);
}

// Answers the waiting clients whose offset enough replicas have acknowledged; the others stay
// listed for a later call. The latest successful count is reused within the pass: once 2 replicas
// are found at offset 500, a client wanting 1 replica at offset 300 is answered 2 at once, since
// whoever reached 500 also passed 300.
void processClientsWaitingReplicas(void) {
    int have_last = 0;
    long long last_offset = 0;
    int last_numreplicas = 0;
    listIter li;
    listNode *ln;

    listRewind(server.clients_waiting_acks, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)ln->value;
        // A client satisfied by an offset and count already known needs no
        // recount.
        if (have_last && last_offset >= c->bpop.reploffset && last_numreplicas >= c->bpop.numreplicas) {
            // Removing the current node during the walk is allowed, as the iterator already holds
            // the next one. The number sent is a lower bound, because more replicas may have
            // reached this client's smaller offset.
            unblockClient(c);
            addReplyLongLong(c, last_numreplicas);
        } else {
            int numreplicas = replicationCountAcksByOffset(c->bpop.reploffset);
            if (numreplicas >= c->bpop.numreplicas) {
                have_last = 1;
                last_offset = c->bpop.reploffset;
                last_numreplicas = numreplicas;
                unblockClient(c);
                addReplyLongLong(c, numreplicas);
            }
        }
    }
}
