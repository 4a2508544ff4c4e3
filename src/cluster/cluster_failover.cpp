// Replica elections, votes, manual failovers and replica migration.
//
// Election (on a replica whose master failed, or during a manual failover):
// idle -> scheduled (failover_auth_time in the future: 500-999 ms plus a
// second per rank) -> requested (failover_auth_sent, votes counted until
// the auth timeout) -> won (takes the master's slots) or expired (a new
// schedule once the retry time has passed).
//
// Manual failover: none -> requested (mf_end set on both sides; the master
// pauses writes) -> offsets matched (mf_can_start on the replica) ->
// election -> takeover, or abandoned when mf_end passes.

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cluster/cluster_internal.h"
#include "persistence/replication.h"
#include "server/net/clientcmd.h"

using namespace clustermsg;

#define CLUSTER_CANT_FAILOVER_NONE 0
#define CLUSTER_CANT_FAILOVER_DATA_AGE 1
#define CLUSTER_CANT_FAILOVER_WAITING_DELAY 2
#define CLUSTER_CANT_FAILOVER_EXPIRED 3
#define CLUSTER_CANT_FAILOVER_WAITING_VOTES 4
#define CLUSTER_CANT_FAILOVER_RELOG_PERIOD 300 // seconds
#define CLUSTER_MF_TIMEOUT 5000
#define CLUSTER_MF_PAUSE_MULT 2
// A master must stay orphaned this long before a replica moves to it.
#define CLUSTER_ORPHANED_DELAY 5000

// When the last "Currently unable to failover" line was logged (unix s).
static time_t lastCantFailoverLogTime = 0;

// ---------------------------------------------------------------------------
// Votes.

void clusterSendFailoverAuthIfNeeded(clusterNode *node, const unsigned char *request) {
    clusterNode *master = node->slaveof;
    uint64_t requestCurrentEpoch = clusterGet64(request + kCurrentEpoch);
    uint64_t requestConfigEpoch = clusterGet64(request + kConfigEpoch);
    const unsigned char *claimed_slots = request + kMyslots;
    int force_ack = request[kMflags] & CLUSTERMSG_FLAG0_FORCEACK;
    long long now = mstime();

    // Only masters that serve slots vote.
    if (nodeIsSlave(myself) || myself->numslots == 0) return;

    if (requestCurrentEpoch < CLUSTER_STATE->currentEpoch) {
        serverLog(LL_WARNING, "Failover auth denied to %.40s: reqEpoch (%llu) < curEpoch(%llu)", node->name,
                  (unsigned long long)requestCurrentEpoch, (unsigned long long)CLUSTER_STATE->currentEpoch);
        return;
    }
    if (CLUSTER_STATE->lastVoteEpoch == CLUSTER_STATE->currentEpoch) {
        serverLog(LL_WARNING, "Failover auth denied to %.40s: already voted for epoch %llu", node->name,
                  (unsigned long long)CLUSTER_STATE->currentEpoch);
        return;
    }
    if (nodeIsMaster(node) || master == NULL || (!nodeFailed(master) && !force_ack)) {
        if (nodeIsMaster(node)) {
            serverLog(LL_WARNING, "Failover auth denied to %.40s: it is a master node", node->name);
        } else if (master == NULL) {
            serverLog(LL_WARNING, "Failover auth denied to %.40s: I don't know its master", node->name);
        } else {
            serverLog(LL_WARNING, "Failover auth denied to %.40s: its master is up", node->name);
        }
        return;
    }
    // One vote per failed master within twice the node timeout, so that
    // its replicas do not all win one after another.
    long long window = clusterPeriodMul(server.cluster_node_timeout, 2);
    long long since_vote = now - master->voted_time;
    if (since_vote < window) {
        // A wall clock set back makes since_vote negative.
        long long wait;
        if (__builtin_sub_overflow(window, since_vote, &wait)) wait = LLONG_MAX;
        serverLog(LL_WARNING,
                  "Failover auth denied to %.40s: can't vote about this master before %lld milliseconds",
                  node->name, wait);
        return;
    }
    // The requester's view of its master's slots must be at least as new as
    // ours of every slot it claims.
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!bitmapTestBit(claimed_slots, j)) continue;
        clusterNode *owner = CLUSTER_STATE->slots[j];
        if (owner == NULL || owner->configEpoch <= requestConfigEpoch) continue;
        serverLog(LL_WARNING, "Failover auth denied to %.40s: slot %d epoch (%llu) > reqEpoch (%llu)",
                  node->name, j, (unsigned long long)owner->configEpoch,
                  (unsigned long long)requestConfigEpoch);
        return;
    }

    CLUSTER_STATE->lastVoteEpoch = CLUSTER_STATE->currentEpoch;
    master->voted_time = now;
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
    clusterSendFailoverAuth(node);
    serverLog(LL_WARNING, "Failover auth granted to %.40s for epoch %llu", node->name,
              (unsigned long long)CLUSTER_STATE->currentEpoch);
}

// ---------------------------------------------------------------------------
// The election.

int clusterGetReplicaRank(void) {
    serverAssert(nodeIsSlave(myself));
    clusterNode *master = myself->slaveof;
    if (master == NULL) return 0;
    long long myoffset = replicationGetSlaveOffset();
    int rank = 0;
    for (int j = 0; j < master->numslaves; j++) {
        clusterNode *r = master->slaves[j];
        if (r != myself && !nodeCantFailover(r) && r->repl_offset > myoffset) rank++;
    }
    return rank;
}

void clusterLogCantFailover(int reason) {
    long long nolog_fail_time = clusterPeriodAdd(server.cluster_node_timeout, 5000);
    if (reason == CLUSTER_STATE->cant_failover_reason &&
        time(NULL) - lastCantFailoverLogTime < CLUSTER_CANT_FAILOVER_RELOG_PERIOD)
        return;
    CLUSTER_STATE->cant_failover_reason = reason;
    // A master that failed just now is still being handled: no noise yet.
    if (myself->slaveof && nodeFailed(myself->slaveof) &&
        (mstime() - myself->slaveof->fail_time) < nolog_fail_time)
        return;

    const char *msg;
    switch (reason) {
        case CLUSTER_CANT_FAILOVER_DATA_AGE:
            msg = "Disconnected from master for longer than allowed. Please check the "
                  "'cluster-replica-validity-factor' configuration option.";
            break;
        case CLUSTER_CANT_FAILOVER_WAITING_DELAY:
            msg = "Waiting the delay before I can start a new failover.";
            break;
        case CLUSTER_CANT_FAILOVER_EXPIRED: msg = "Failover attempt expired."; break;
        case CLUSTER_CANT_FAILOVER_WAITING_VOTES:
            msg = "Waiting for votes, but majority still not reached.";
            break;
        default: msg = "Unknown reason code."; break;
    }
    lastCantFailoverLogTime = time(NULL);
    serverLog(LL_WARNING, "Currently unable to failover: %s", msg);
}

void clusterFailoverReplaceYourMaster(void) {
    clusterNode *oldmaster = myself->slaveof;
    if (nodeIsMaster(myself) || oldmaster == NULL) return;

    clusterSetNodeAsMaster(myself);
    replicationUnsetMaster();
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterNodeGetSlotBit(oldmaster, j)) continue;
        clusterDelSlot(j);
        clusterAddSlot(myself, j);
    }
    clusterUpdateState();
    clusterSaveConfigOrDie(1);
    // Tell everybody at once: the new epoch wins the slots everywhere.
    clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
    resetManualFailover();
}

void clusterHandleReplicaFailover(void) {
    clusterState *cs = CLUSTER_STATE;
    long long now = mstime();
    long long auth_age = now - cs->failover_auth_time;
    int needed_quorum = cs->size / 2 + 1;
    int manual_failover = cs->mf_end != 0 && cs->mf_can_start;

    cs->todo_before_sleep &= ~CLUSTER_TODO_HANDLE_FAILOVER;

    long long auth_timeout = clusterPeriodMul(server.cluster_node_timeout, 2);
    if (auth_timeout < 2000) auth_timeout = 2000;
    long long auth_retry_time = clusterPeriodMul(auth_timeout, 2);

    if (nodeIsMaster(myself) || myself->slaveof == NULL ||
        (!nodeFailed(myself->slaveof) && !manual_failover) ||
        (server.cluster_slave_no_failover && !manual_failover) || myself->slaveof->numslots == 0) {
        cs->cant_failover_reason = CLUSTER_CANT_FAILOVER_NONE;
        return;
    }

    // How stale our copy of the data is.
    if (server.cluster_slave_validity_factor) {
        long long data_age;
        if (server.repl_state == REPL_STATE_CONNECTED && server.master)
            data_age = (long long)(server.unixtime - server.master->lastinteraction) * 1000;
        else
            data_age = (long long)(server.unixtime - server.repl_down_since) * 1000;
        // The node timeout passed before the master was even suspected.
        if (data_age > server.cluster_node_timeout) data_age -= server.cluster_node_timeout;
        if (data_age > clusterPeriodAdd((long long)server.repl_ping_slave_period * 1000,
                                        clusterPeriodMul(server.cluster_node_timeout,
                                                         server.cluster_slave_validity_factor))) {
            if (!manual_failover) {
                clusterLogCantFailover(CLUSTER_CANT_FAILOVER_DATA_AGE);
                return;
            }
        }
    }

    if (auth_age > auth_retry_time) {
        cs->failover_auth_time = now + 500 + random() % 500;
        cs->failover_auth_count = 0;
        cs->failover_auth_sent = 0;
        cs->failover_auth_rank = clusterGetReplicaRank();
        cs->failover_auth_time += cs->failover_auth_rank * 1000;
        if (cs->mf_end) {
            cs->failover_auth_time = now;
            cs->failover_auth_rank = 0;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        }
        serverLog(LL_WARNING, "Start of election delayed for %lld milliseconds (rank #%d, offset %lld).",
                  cs->failover_auth_time - now, cs->failover_auth_rank, replicationGetSlaveOffset());
        // Our siblings learn our offset at once and rank themselves.
        clusterBroadcastPong(CLUSTER_BROADCAST_LOCAL_REPLICAS);
        return;
    }

    if (cs->failover_auth_sent == 0 && cs->mf_end == 0) {
        int newrank = clusterGetReplicaRank();
        if (newrank > cs->failover_auth_rank) {
            long long added_delay = (long long)(newrank - cs->failover_auth_rank) * 1000;
            cs->failover_auth_time += added_delay;
            cs->failover_auth_rank = newrank;
            serverLog(LL_WARNING, "Replica rank updated to #%d, added %lld milliseconds of delay.", newrank,
                      added_delay);
        }
    }

    if (mstime() < cs->failover_auth_time) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_DELAY);
        return;
    }
    if (auth_age > auth_timeout) {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_EXPIRED);
        return;
    }

    if (cs->failover_auth_sent == 0) {
        cs->currentEpoch++;
        cs->failover_auth_epoch = cs->currentEpoch;
        serverLog(LL_WARNING, "Starting a failover election for epoch %llu.",
                  (unsigned long long)cs->currentEpoch);
        clusterRequestFailoverAuth();
        cs->failover_auth_sent = 1;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE |
                             CLUSTER_TODO_FSYNC_CONFIG);
        return;
    }

    if (cs->failover_auth_count >= needed_quorum) {
        serverLog(LL_WARNING, "Failover election won: I'm the new master.");
        if (myself->configEpoch < cs->failover_auth_epoch) {
            myself->configEpoch = cs->failover_auth_epoch;
            serverLog(LL_WARNING, "configEpoch set to %llu after successful failover",
                      (unsigned long long)myself->configEpoch);
        }
        clusterFailoverReplaceYourMaster();
    } else {
        clusterLogCantFailover(CLUSTER_CANT_FAILOVER_WAITING_VOTES);
    }
}

// ---------------------------------------------------------------------------
// Becoming a replica.

void clusterSetMaster(clusterNode *n) {
    serverAssert(n != myself);
    // A replica serves no slot. One that was given slots anyway (ADDSLOTS
    // sent to a replica, or a nodes file saying so) lets them go when it
    // follows a master, instead of failing the check below.
    if (nodeIsSlave(myself) && myself->numslots) {
        clusterDelNodeSlots(myself);
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    }
    serverAssert(myself->numslots == 0);
    if (nodeIsMaster(myself)) {
        myself->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
        myself->flags |= CLUSTER_NODE_SLAVE;
        clusterCloseAllSlots();
    } else if (myself->slaveof) {
        clusterNodeRemoveReplica(myself->slaveof, myself);
    }
    myself->slaveof = n;
    clusterNodeAddReplica(n, myself);
    replicationSetMaster(n->ip, n->port);
    resetManualFailover();
}

// ---------------------------------------------------------------------------
// Manual failover.

void resetManualFailover(void) {
    if (CLUSTER_STATE->mf_slave) {
        // This master held its writers back for the replica: let them go.
        unpauseClients();
    }
    CLUSTER_STATE->mf_end = 0;
    CLUSTER_STATE->mf_slave = NULL;
    CLUSTER_STATE->mf_master_offset = -1;
    CLUSTER_STATE->mf_can_start = 0;
}

void manualFailoverCheckTimeout(void) {
    if (CLUSTER_STATE->mf_end && CLUSTER_STATE->mf_end < mstime()) {
        serverLog(LL_WARNING, "Manual failover timed out.");
        resetManualFailover();
    }
}

void clusterHandleManualFailover(void) {
    clusterState *cs = CLUSTER_STATE;
    if (cs->mf_end == 0) return;
    if (cs->mf_can_start) return;
    if (cs->mf_master_offset == -1) return;
    if (cs->mf_master_offset == replicationGetSlaveOffset()) {
        cs->mf_can_start = 1;
        serverLog(LL_WARNING, "All master replication stream processed, manual failover can start.");
        clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        return;
    }
    clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_MANUALFAILOVER);
}

void clusterStartManualFailover(int force, int takeover) {
    resetManualFailover();
    CLUSTER_STATE->mf_end = mstime() + CLUSTER_MF_TIMEOUT;
    if (takeover) {
        // No votes: the new epoch alone wins the slots.
        serverLog(LL_WARNING, "Taking over the master (user request).");
        clusterBumpConfigEpochWithoutConsensus();
        clusterFailoverReplaceYourMaster();
    } else if (force) {
        serverLog(LL_WARNING, "Forced failover user request accepted.");
        CLUSTER_STATE->mf_can_start = 1;
    } else {
        serverLog(LL_WARNING, "Manual failover user request accepted.");
        clusterSendMFStart(myself->slaveof);
    }
}

void clusterHandleMFStart(clusterNode *sender, clusterLink *link) {
    if (sender == NULL || sender->slaveof != myself) return;
    resetManualFailover();
    long long now = mstime();
    CLUSTER_STATE->mf_end = now + CLUSTER_MF_TIMEOUT;
    CLUSTER_STATE->mf_slave = sender;
    pauseClients(now + CLUSTER_MF_TIMEOUT * CLUSTER_MF_PAUSE_MULT, CLIENT_PAUSE_WRITE);
    serverLog(LL_WARNING, "Manual failover requested by replica %.40s.", sender->name);
    // The header of this PING carries PAUSED and the offset to reach.
    clusterSendPing(link, CLUSTERMSG_TYPE_PING);
}

int clusterManualFailoverInProgress(void) {
    return server.cluster_enabled && server.cluster && CLUSTER_STATE->mf_end != 0;
}

// ---------------------------------------------------------------------------
// Replica migration.

void clusterHandleReplicaMigration(int max_slaves) {
    clusterNode *mymaster = myself->slaveof, *target = NULL, *candidate = NULL;
    long long now = mstime();

    if (CLUSTER_STATE->state != CLUSTER_OK) return;
    if (mymaster == NULL) return;

    int okslaves = 0;
    for (int j = 0; j < mymaster->numslaves; j++)
        if (!nodeFailed(mymaster->slaves[j]) && !nodeTimedOut(mymaster->slaves[j])) okslaves++;
    if (okslaves <= server.cluster_migration_barrier) return;

    // The orphaned master to move to, and the replica that moves: the one
    // with the smallest name among the replicas of the best-served masters.
    candidate = myself;
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        int node_okslaves = 0, is_orphaned = 1;
        if (nodeIsSlave(node) || nodeFailed(node)) is_orphaned = 0;
        if (!(node->flags & CLUSTER_NODE_MIGRATE_TO)) is_orphaned = 0;
        if (nodeIsMaster(node)) node_okslaves = clusterCountNonFailingReplicas(node);
        if (node_okslaves > 0) is_orphaned = 0;

        if (is_orphaned) {
            if (!target && node->numslots > 0) target = node;
            if (!node->orphaned_time) node->orphaned_time = now;
        } else {
            node->orphaned_time = 0;
        }

        if (node_okslaves == max_slaves) {
            for (int j = 0; j < node->numslaves; j++)
                if (memcmp(node->slaves[j]->name, candidate->name, CLUSTER_NAMELEN) < 0)
                    candidate = node->slaves[j];
        }
    }
    dictReleaseIterator(di);

    if (target && candidate == myself && (now - target->orphaned_time) > CLUSTER_ORPHANED_DELAY &&
        !(server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) {
        serverLog(LL_WARNING, "Migrating to orphaned master %.40s", target->name);
        clusterSetMaster(target);
    }
}
