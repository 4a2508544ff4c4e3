// The cluster cron, before-sleep work, the cluster state and the start-up
// check of the dataset against the slot map.

#include <cstdlib>
#include <cstring>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/keyspace/keys.h"

// Counts the calls of clusterCron; every tenth one sends the random PING.
static long long cronIteration = 0;
// The address last applied to myself, as a private copy, so that a later change of the setting can
// be noticed by comparing text.
static char *prevAnnounceIp = NULL;
static long long firstCallTime = 0;
// When clusterUpdateState last found too few reachable masters. The delay before a master returns
// to service counts from here.
static long long amongMinoritySince = 0;

void clusterUpdateMyselfFlags(void) {
    int oldflags = myself->flags;
    int nofailover = server.cluster_slave_no_failover ? CLUSTER_NODE_NOFAILOVER : 0;
    myself->flags &= ~CLUSTER_NODE_NOFAILOVER;
    myself->flags |= nofailover;
    // The cron calls this on each pass, so the save is requested only when the flag really
    // changed.
    if (myself->flags != oldflags) clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
}

void clusterCron(void) {
    clusterState *cs = CLUSTER_STATE;
    long long now = mstime();
    int update_state = 0;
    int orphaned_masters = 0; // masters without working replicas
    int max_slaves = 0;       // the most working replicas of one master
    int this_slaves = 0;      // the working replicas of my master

    cronIteration++;

    // The announced address: applied when set, changed or cleared.
    const char *curr_ip = server.cluster_announce_ip;
    int changed = (prevAnnounceIp == NULL) != (curr_ip == NULL) ||
                  (prevAnnounceIp && curr_ip && strcmp(prevAnnounceIp, curr_ip) != 0);
    if (changed) {
        zfree(prevAnnounceIp);
        prevAnnounceIp = NULL;
        if (curr_ip) {
            prevAnnounceIp = zstrdup(curr_ip);
            strncpy(myself->ip, curr_ip, NET_IP_STR_LEN - 1);
            myself->ip[NET_IP_STR_LEN - 1] = '\0';
        } else {
            myself->ip[0] = '\0';
        }
    }

    // A very short node timeout would drop new nodes before their handshake could finish, so they
    // get at least a second.
    long long handshake_timeout = server.cluster_node_timeout;
    if (handshake_timeout < 1000) handshake_timeout = 1000;
    clusterUpdateMyselfFlags();

    cs->stats_pfail_nodes = 0;
    // The walk may delete the current node through clusterDelNode, which needs the safe iterator.
    dictIterator *di = dictGetSafeIterator(cs->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR)) continue;
        if (node->flags & CLUSTER_NODE_PFAIL) cs->stats_pfail_nodes++;
        if (nodeInHandshake(node) && now - node->ctime > handshake_timeout) {
            clusterDelNode(node);
            continue;
        }
        // Links freed by the second loop below are opened again here on the next call.
        if (node->link == NULL) clusterConnectNode(node);
    }
    dictReleaseIterator(di);

    // Once a second, PING one of five random nodes: the one whose last PONG
    // is oldest.
    if (!(cronIteration % 10)) {
        clusterNode *min_pong_node = NULL;
        long long min_pong = 0;
        for (int j = 0; j < 5; j++) {
            de = dictGetRandomKey(cs->nodes);
            clusterNode *this_node = (clusterNode *)dictGetVal(de);
            // A node with a PING still unanswered is passed over. The five draws may repeat a node
            // or find no suitable one, and then no PING is sent.
            if (this_node->link == NULL || this_node->ping_sent != 0) continue;
            if (this_node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
            if (min_pong_node == NULL || min_pong > this_node->pong_received) {
                min_pong_node = this_node;
                min_pong = this_node->pong_received;
            }
        }
        if (min_pong_node) {
            serverLog(LL_DEBUG, "Pinging node %.40s", min_pong_node->name);
            clusterSendPing(min_pong_node->link, CLUSTERMSG_TYPE_PING);
        }
    }

    di = dictGetSafeIterator(cs->nodes);
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        now = mstime();
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;

        // What replica migration needs to know.
        if (nodeIsSlave(myself) && nodeIsMaster(node) && !nodeFailed(node)) {
            int okslaves = clusterCountNonFailingReplicas(node);
            // Only a master that serves slots and carries CLUSTER_NODE_MIGRATE_TO counts as
            // orphaned; one without slots has nothing to fail over.
            if (okslaves == 0 && node->numslots > 0 && (node->flags & CLUSTER_NODE_MIGRATE_TO))
                orphaned_masters++;
            if (okslaves > max_slaves) max_slaves = okslaves;
            if (myself->slaveof == node) this_slaves = okslaves;
        }

        long long ping_delay = now - node->ping_sent;
        long long data_delay = now - node->data_received;
        // With a timeout of 15000, the link must be older than 15000 ms, and both the unanswered
        // PING and the last data older than 7500. The age test keeps a fresh link from being
        // closed again at once.
        if (node->link && now - node->link->ctime > server.cluster_node_timeout && node->ping_sent &&
            ping_delay > server.cluster_node_timeout / 2 && data_delay > server.cluster_node_timeout / 2) {
            // The link looks stuck: reopen it at the next pass.
            freeClusterLink(node->link);
        }
        // The random PINGs may miss a node for long. This one goes out after half the timeout
        // without a PONG, which leaves time for an answer before the node is suspected.
        if (node->link && node->ping_sent == 0 &&
            (now - node->pong_received) > server.cluster_node_timeout / 2) {
            clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
            continue;
        }
        // During a manual failover the waiting replica is pinged on every pass, since the PING
        // header brings it the offset it has to reach.
        if (cs->mf_end && nodeIsMaster(myself) && cs->mf_slave == node && node->link) {
            clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
            continue;
        }
        if (node->ping_sent == 0) continue;

        // The smaller delay counts, so any recent data proves the node alive. With a PING 20000 ms
        // old but data 3000 ms ago, the delay is 3000, and a timeout of 15000 is not exceeded.
        long long node_delay = ping_delay < data_delay ? ping_delay : data_delay;
        if (node_delay > server.cluster_node_timeout &&
            !(node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL))) {
            serverLog(LL_DEBUG, "*** NODE %.40s possibly failing", node->name);
            node->flags |= CLUSTER_NODE_PFAIL;
            update_state = 1;
        }
    }
    dictReleaseIterator(di);

    // Loading the nodes file sets slaveof but does not start replication. It is started here, once
    // the master's address is known.
    if (nodeIsSlave(myself) && server.masterhost == NULL && myself->slaveof && nodeHasAddr(myself->slaveof))
        replicationSetMaster(myself->slaveof->ip, myself->slaveof->port);

    // An expired manual failover is dropped first, so that the steps below do not act on it.
    manualFailoverCheckTimeout();

    if (nodeIsSlave(myself)) {
        // This goes before the election step because it may set mf_can_start, which
        // clusterHandleReplicaFailover reads in the same pass.
        clusterHandleManualFailover();
        if (!(server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER)) clusterHandleReplicaFailover();
        if (orphaned_masters && max_slaves >= 2 && this_slaves == max_slaves &&
            server.cluster_allow_replica_migration)
            clusterHandleReplicaMigration(max_slaves);
    }

    // A failed state is checked again on each pass, because leaving it may depend on nothing but
    // time going by in clusterUpdateState.
    if (update_state || cs->state == CLUSTER_FAIL) clusterUpdateState();
}

void clusterBeforeSleep(void) {
    int flags = CLUSTER_STATE->todo_before_sleep;
    // Cleared before the work, not after, because the handlers may ask for another round:
    // clusterHandleManualFailover does so while the offsets still differ.
    CLUSTER_STATE->todo_before_sleep = 0;
    if (flags & CLUSTER_TODO_DELETE_LOST_SLOT_KEYS) clusterDeleteLostSlotKeys();
    if (flags & CLUSTER_TODO_HANDLE_MANUALFAILOVER) {
        // The replica may have reached the paused master's offset.
        if (nodeIsSlave(myself)) {
            clusterHandleManualFailover();
            if (!(server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_FAILOVER))
                clusterHandleReplicaFailover();
        }
    } else if (flags & CLUSTER_TODO_HANDLE_FAILOVER) {
        clusterHandleReplicaFailover();
    }
    if (flags & CLUSTER_TODO_UPDATE_STATE) clusterUpdateState();
    // Saving comes last, so that one write covers what the steps above changed.
    if (flags & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie(flags & CLUSTER_TODO_FSYNC_CONFIG ? 1 : 0);
}

void clusterSaveConfigIfFlagged(void) {
    int flags = CLUSTER_STATE->todo_before_sleep;
    // The save clears its flags; the others stay for clusterBeforeSleep.
    if (flags & CLUSTER_TODO_SAVE_CONFIG) clusterSaveConfigOrDie(flags & CLUSTER_TODO_FSYNC_CONFIG ? 1 : 0);
}

void clusterUpdateState(void) {
    clusterState *cs = CLUSTER_STATE;
    int new_state;
    int reachable_masters = 0;

    cs->todo_before_sleep &= ~CLUSTER_TODO_UPDATE_STATE;
    if (firstCallTime == 0) firstCallTime = mstime();
    // A master that just started waits a little so that it learns the
    // configuration before it serves queries.
    if (nodeIsMaster(myself) && cs->state == CLUSTER_FAIL &&
        mstime() - firstCallTime < CLUSTER_WRITABLE_DELAY)
        return;

    new_state = CLUSTER_OK;
    if (server.cluster_require_full_coverage) {
        for (int j = 0; j < CLUSTER_SLOTS; j++) {
            // A suspected owner still covers its slot here; only a node flagged CLUSTER_NODE_FAIL
            // leaves it uncovered.
            if (cs->slots[j] == NULL || (cs->slots[j]->flags & CLUSTER_NODE_FAIL)) {
                new_state = CLUSTER_FAIL;
                break;
            }
        }
    }

    // The size is the number of masters that serve slots. The elections in
    // clusterHandleReplicaFailover take their quorum from it.
    cs->size = 0;
    dictIterator *di = dictGetSafeIterator(cs->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (nodeIsMaster(node) && node->numslots) {
            cs->size++;
            if ((node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) == 0) reachable_masters++;
        }
    }
    dictReleaseIterator(di);

    // Five such masters need 3 reachable and four also need 3. With none the quorum is 1, which
    // cannot be met, so a cluster without slots is in the failed state.
    int needed_quorum = cs->size / 2 + 1;
    if (reachable_masters < needed_quorum) {
        new_state = CLUSTER_FAIL;
        amongMinoritySince = mstime();
    }

    if (new_state != cs->state) {
        long long rejoin_delay = server.cluster_node_timeout;
        if (rejoin_delay > CLUSTER_MAX_REJOIN_DELAY) rejoin_delay = CLUSTER_MAX_REJOIN_DELAY;
        if (rejoin_delay < CLUSTER_MIN_REJOIN_DELAY) rejoin_delay = CLUSTER_MIN_REJOIN_DELAY;
        // Only the return to service waits, and only on a master; a change to failed takes effect
        // at once. Returning leaves the state failed, so the cron tries again.
        if (new_state == CLUSTER_OK && nodeIsMaster(myself) && mstime() - amongMinoritySince < rejoin_delay)
            return;
        serverLog(LL_WARNING, "Cluster state changed: %s", new_state == CLUSTER_OK ? "ok" : "fail");
        cs->state = new_state;
    }
}

// C_ERR means keys were found outside database 0. Disagreements between keys and slots are
// repaired here and do not fail the check.
int verifyClusterConfigWithData(void) {
    int update_config = 0;
    if (server.cluster_module_flags & CLUSTER_MODULE_FLAG_NO_REDIRECTION) return C_OK;
    if (nodeIsSlave(myself)) return C_OK;
    for (int j = 1; j < server.dbnum; j++)
        if (dictSize(server.db[j].dict)) return C_ERR;

    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!countKeysInSlot((unsigned int)j)) continue;
        // Keys are expected in a slot this node owns or is already importing.
        if (CLUSTER_STATE->slots[j] == myself || CLUSTER_STATE->importing_slots_from[j] != NULL) continue;
        update_config++;
        if (CLUSTER_STATE->slots[j] == NULL) {
            serverLog(LL_WARNING, "I have keys for unassigned slot %d. Taking responsibility for it.", j);
            clusterAddSlot(myself, j);
        } else {
            serverLog(
                LL_WARNING,
                "I have keys for slot %d, but the slot is assigned to another node. Setting it to importing "
                "state.",
                j);
            // The other node stays the owner and the local keys are kept. The importing mark also
            // makes the next check accept this slot.
            CLUSTER_STATE->importing_slots_from[j] = CLUSTER_STATE->slots[j];
        }
    }
    // One synced save after the loop covers all repaired slots.
    if (update_config) clusterSaveConfigOrDie(1);
    return C_OK;
}
