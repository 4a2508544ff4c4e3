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

#include "cluster/cluster_internal.h"
#include "persistence/replication.h"
#include "server/net/clientcmd.h"

// ---------------------------------------------------------------------------
// Becoming a replica.

void clusterSetMaster(clusterNode *n) {
    serverAssert(n != myself);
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
