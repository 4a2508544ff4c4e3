// Coordinated failover: FAILOVER hands the master role to a replica without
// losing writes. Writes are paused, a replica that acknowledged the whole
// stream is chosen, and this server becomes its replica asking PSYNC with
// FAILOVER, which makes the target a master.
//
// NO_FAILOVER -> WAITING_FOR_SYNC (writes paused) -> FAILOVER_IN_PROGRESS
// (a replica of the target) -> NO_FAILOVER. Every way back to NO_FAILOVER
// goes through clearFailoverState, which unpauses the clients.

#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/net/client.h"
#include "server/net/clientcmd.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"

const char *getFailoverStateString(void) {
    switch (server.failover_state) {
        case NO_FAILOVER: return "no-failover";
        case WAITING_FOR_SYNC: return "waiting-for-sync";
        case FAILOVER_IN_PROGRESS: return "failover-in-progress";
        default: return "unknown";
    }
}

void clearFailoverState(void) {
    server.failover_end_time = 0;
    server.force_failover = 0;
    zfree(server.target_replica_host);
    server.target_replica_host = NULL;
    server.target_replica_port = 0;
    server.failover_state = NO_FAILOVER;
    unpauseClients();
}

void abortFailover(const char *err) {
    if (server.failover_state == NO_FAILOVER) return;
    if (server.target_replica_host) {
        serverLog(LL_NOTICE, "FAILOVER to %s:%d aborted: %s", server.target_replica_host,
                  server.target_replica_port, err);
    } else {
        serverLog(LL_NOTICE, "FAILOVER to any replica aborted: %s", err);
    }
    if (server.failover_state == FAILOVER_IN_PROGRESS) replicationUnsetMaster();
    clearFailoverState();
}

// The address a replica is known by: the one it announced, else its peer
// IP (written into ip). NULL when neither is known.
static const char *replicaAddress(client *slave, char *ip, size_t iplen) {
    if (slave->slave_addr) return slave->slave_addr;
    if (slave->conn && connPeerToString(slave->conn, ip, iplen, NULL) != -1) return ip;
    return NULL;
}

client *findReplica(const char *host, int port) {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *replica = (client *)ln->value;
        char ip[NET_IP_STR_LEN];
        const char *addr = replicaAddress(replica, ip, sizeof(ip));
        if (addr && !strcasecmp(host, addr) && replica->slave_listening_port == port) return replica;
    }
    return NULL;
}

// Whether some replica could still acknowledge the stream: one that is
// online and speaks the acknowledging protocol.
static int anyReplicaCanCatchUp(void) {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li))) {
        client *replica = (client *)ln->value;
        if (replica->replstate == SLAVE_STATE_ONLINE && !(replica->flags & CLIENT_PRE_PSYNC)) return 1;
    }
    return 0;
}

void updateFailoverStatus(void) {
    if (server.failover_state != WAITING_FOR_SYNC) return;
    long long now = server.mstime;

    if (server.failover_end_time && server.failover_end_time <= now) {
        if (server.force_failover) {
            serverLog(LL_NOTICE, "FAILOVER to %s:%d time out exceeded, failing over.",
                      server.target_replica_host, server.target_replica_port);
            server.failover_state = FAILOVER_IN_PROGRESS;
            replicationSetMaster(server.target_replica_host, server.target_replica_port);
            return;
        }
        abortFailover("Replica never caught up before timeout");
        return;
    }

    client *replica = NULL;
    if (server.target_replica_host) {
        replica = findReplica(server.target_replica_host, server.target_replica_port);
        if (replica == NULL) {
            // The target went away: waiting for it would keep writes paused
            // with nobody to hand them to.
            abortFailover("Target replica is no longer connected");
            return;
        }
    } else {
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li))) {
            client *candidate = (client *)ln->value;
            char ip[NET_IP_STR_LEN];
            const char *addr = replicaAddress(candidate, ip, sizeof(ip));
            if (candidate->repl_ack_off == server.master_repl_offset && addr) {
                server.target_replica_host = zstrdup(addr);
                server.target_replica_port = candidate->slave_listening_port;
                replica = candidate;
                break;
            }
        }
        if (replica == NULL && !anyReplicaCanCatchUp()) {
            abortFailover("No replica left that can catch up");
            return;
        }
    }

    if (replica && replica->repl_ack_off == server.master_repl_offset) {
        server.failover_state = FAILOVER_IN_PROGRESS;
        serverLog(LL_NOTICE, "Failover target %s:%d is synced, failing over.", server.target_replica_host,
                  server.target_replica_port);
        replicationSetMaster(server.target_replica_host, server.target_replica_port);
    }
}

// FAILOVER [TO host port [FORCE]] [TIMEOUT milliseconds] | FAILOVER ABORT
void failoverCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "FAILOVER not allowed in cluster mode. Use CLUSTER FAILOVER command instead.");
        return;
    }

    if (c->argc == 2 && !strcasecmp((char *)c->argv[1]->ptr, "abort")) {
        if (server.failover_state == NO_FAILOVER) {
            addReplyError(c, "No failover in progress.");
            return;
        }
        abortFailover("Failover manually aborted");
        addReply(c, shared.ok);
        return;
    }

    long long timeout_in_ms = 0, end_time = 0;
    int have_timeout = 0, force_flag = 0;
    long port = 0;
    const char *host = NULL;
    for (int j = 1; j < c->argc; j++) {
        const char *opt = (const char *)c->argv[j]->ptr;
        int moreargs = c->argc - 1 - j;
        if (!strcasecmp(opt, "timeout") && moreargs >= 1 && !have_timeout) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &timeout_in_ms, NULL) != C_OK) return;
            if (timeout_in_ms <= 0) {
                addReplyError(c, "FAILOVER timeout must be greater than 0");
                return;
            }
            // The deadline must be a time the clock can reach: one past its
            // range would wrap round into the past.
            if (__builtin_add_overflow(server.mstime, timeout_in_ms, &end_time)) {
                addReplyError(c, "FAILOVER timeout is out of range");
                return;
            }
            have_timeout = 1;
            j++;
        } else if (!strcasecmp(opt, "to") && moreargs >= 2 && !host) {
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 2], 0, 65535, &port, NULL) != C_OK) return;
            host = (const char *)c->argv[j + 1]->ptr;
            j += 2;
        } else if (!strcasecmp(opt, "force") && !force_flag) {
            force_flag = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (server.failover_state != NO_FAILOVER) {
        addReplyError(c, "FAILOVER already in progress.");
        return;
    }
    if (server.masterhost) {
        addReplyError(c, "FAILOVER is not valid when server is a replica.");
        return;
    }
    if (listLength(server.slaves) == 0) {
        addReplyError(c, "FAILOVER requires connected replicas.");
        return;
    }
    if (force_flag && (!have_timeout || !host)) {
        addReplyError(c, "FAILOVER with force option requires both a timeout and target HOST and IP.");
        return;
    }

    if (host) {
        client *replica = findReplica(host, (int)port);
        if (replica == NULL) {
            addReplyError(c, "FAILOVER target HOST and PORT is not a replica.");
            return;
        }
        if (replica->replstate != SLAVE_STATE_ONLINE) {
            addReplyError(c, "FAILOVER target replica is not online.");
            return;
        }
        server.target_replica_host = zstrdup(host);
        server.target_replica_port = (int)port;
        serverLog(LL_NOTICE, "FAILOVER requested to %s:%ld.", host, port);
    } else {
        serverLog(LL_NOTICE, "FAILOVER requested to any replica.");
    }

    if (have_timeout) server.failover_end_time = end_time;
    server.force_failover = force_flag;
    server.failover_state = WAITING_FOR_SYNC;
    // Writes wait until the failover ends; every way out unpauses them.
    pauseClients(LLONG_MAX, CLIENT_PAUSE_WRITE);
    addReply(c, shared.ok);
}
