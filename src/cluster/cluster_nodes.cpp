// The node table and the slot map of cluster mode.

#include <cstring>

#include "cluster/cluster_internal.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/objects/dicttypes.h"

// ---------------------------------------------------------------------------
// Big-endian fields of bus messages.

uint16_t clusterGet16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Each byte is widened to uint32_t before its shift because a plain unsigned char promotes to int,
// where a first byte of 0x80 or more shifted by 24 would not fit. The bytes 12 34 56 78 give
// 0x12345678 on any host.
uint32_t clusterGet32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

uint64_t clusterGet64(const unsigned char *p) {
    return ((uint64_t)clusterGet32(p) << 32) | (uint64_t)clusterGet32(p + 4);
}

void clusterPut16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void clusterPut32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// The high half goes first, so p must have room for 8 bytes; clusterGet64 reads the halves back in
// the same order.
void clusterPut64(unsigned char *p, uint64_t v) {
    clusterPut32(p, (uint32_t)(v >> 32));
    clusterPut32(p + 4, (uint32_t)v);
}

// ---------------------------------------------------------------------------
// The state record.

clusterState *clusterCreateState(void) {
    // The zeroed allocation is what makes the slot map and both migration tables start out empty,
    // as NULL means no node there.
    clusterState *s = (clusterState *)zcalloc(sizeof(*s));

    s->currentEpoch = 0;
    // While the state is not CLUSTER_OK, getNodeByQuery turns away commands with keys, apart from
    // reads when the configuration allows them.
    s->state = CLUSTER_FAIL;
    s->size = 1;
    s->nodes = dictCreate(&clusterNodesDictType, NULL);
    s->nodes_black_list = dictCreate(&clusterBlacklistDictType, NULL);
    s->mf_end = 0;
    s->mf_slave = NULL;
    s->mf_master_offset = -1;
    s->mf_can_start = 0;
    s->lastVoteEpoch = 0;
    return s;
}

void clusterFreeState(clusterState *s) {
    void *saved = server.cluster;
    // freeClusterNode finds its table through the current cluster state, so s is made current
    // while its nodes are freed. This lets a state other than the live one be torn down.
    server.cluster = s;
    // The iterator must be the safe kind because freeClusterNode deletes entries from the table
    // being walked.
    dictIterator *di = dictGetSafeIterator(s->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) freeClusterNode((clusterNode *)dictGetVal(de));
    dictReleaseIterator(di);
    dictRelease(s->nodes);
    dictRelease(s->nodes_black_list);
    zfree(s);
    // When s was the live state itself, the pointer becomes NULL rather than pointing at freed
    // memory.
    server.cluster = saved == s ? NULL : saved;
}

// Nothing is carried out here: the bits are ORed into a pending mask, so asking twice for the same
// work before it is done leaves a single request.
void clusterDoBeforeSleep(int flags) { CLUSTER_STATE->todo_before_sleep |= flags; }

// ---------------------------------------------------------------------------
// Node table.

static void freeFailReport(void *p) { zfree(p); }

// With a NULL nodename the node gets a random hex name. The node is not put in the table, so the
// caller must still call clusterAddNode. A given name must have CLUSTER_NAMELEN readable bytes, as
// that many are copied whatever they contain.
clusterNode *createClusterNode(const char *nodename, int flags) {
    clusterNode *node = (clusterNode *)zcalloc(sizeof(*node));
    if (nodename)
        memcpy(node->name, nodename, CLUSTER_NAMELEN);
    else
        getRandomHexChars(node->name, CLUSTER_NAMELEN);
    node->ctime = mstime();
    node->flags = flags;
    node->fail_reports = listCreate();
    node->fail_reports->free = freeFailReport;
    return node;
}

// The name must not be in the table yet: a duplicate fails the assertion instead of replacing the
// earlier node.
void clusterAddNode(clusterNode *node) {
    int retval = dictAdd(CLUSTER_STATE->nodes, sdsnewlen(node->name, CLUSTER_NAMELEN), node);
    serverAssert(retval == DICT_OK);
}

// name is read by length, not up to a terminator, so it must have CLUSTER_NAMELEN bytes. The
// temporary sds exists just for the lookup.
clusterNode *clusterLookupNode(const char *name) {
    sds s = sdsnewlen(name, CLUSTER_NAMELEN);
    dictEntry *de = dictFind(CLUSTER_STATE->nodes, s);
    sdsfree(s);
    return de ? (clusterNode *)dictGetVal(de) : NULL;
}

void clusterRenameNode(clusterNode *node, const char *newname) {
    serverLog(LL_DEBUG, "Renaming node %.40s into %.40s", node->name, newname);
    sds s = sdsnewlen(node->name, CLUSTER_NAMELEN);
    // The table is keyed by name, so the entry has to go while node still holds the old name and
    // be added again under the new one. The node itself must survive the delete, since it is used
    // right after.
    int retval = dictDelete(CLUSTER_STATE->nodes, s);
    sdsfree(s);
    serverAssert(retval == DICT_OK);
    memcpy(node->name, newname, CLUSTER_NAMELEN);
    clusterAddNode(node);
}

// Clears the references to delnode from the slot tables, the other nodes and the failover field
// before freeing it; a pointer left behind in any of them would dangle.
void clusterDelNode(clusterNode *delnode) {
    clusterState *cs = CLUSTER_STATE;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (cs->importing_slots_from[j] == delnode) cs->importing_slots_from[j] = NULL;
        if (cs->migrating_slots_to[j] == delnode) cs->migrating_slots_to[j] = NULL;
        // clusterDelSlot also clears the node's own bit and lowers numslots, so the map and the
        // node stay in agreement.
        if (cs->slots[j] == delnode) clusterDelSlot(j);
    }
    dictIterator *di = dictGetSafeIterator(cs->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node == delnode) continue;
        clusterNodeDelFailureReport(node, delnode);
    }
    dictReleaseIterator(di);
    if (cs->mf_slave == delnode) cs->mf_slave = NULL;
    freeClusterNode(delnode);
}

void freeClusterNode(clusterNode *n) {
    // Replicas outlive their master here, so their slaveof is reset; otherwise freeing one later
    // would reach into the freed master through the next line.
    for (int j = 0; j < n->numslaves; j++) n->slaves[j]->slaveof = NULL;
    if (nodeIsSlave(n) && n->slaveof) clusterNodeRemoveReplica(n->slaveof, n);
    // A node referenced by other lines of a nodes file may be freed before
    // it was added; only remove what is there.
    sds nodename = sdsnewlen(n->name, CLUSTER_NAMELEN);
    dictEntry *de = dictFind(CLUSTER_STATE->nodes, nodename);
    if (de && dictGetVal(de) == n) serverAssert(dictDelete(CLUSTER_STATE->nodes, nodename) == DICT_OK);
    sdsfree(nodename);
    sdsfree(n->slots_info);
    if (n->link) freeClusterLink(n->link);
    listRelease(n->fail_reports);
    zfree(n->slaves);
    zfree(n);
}

// Updates the master's side only: setting slave->slaveof is left to the caller. A replica already
// listed gives C_ERR and changes nothing.
int clusterNodeAddReplica(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++)
        if (master->slaves[j] == slave) return C_ERR;
    master->slaves =
        (clusterNode **)zrealloc(master->slaves, sizeof(clusterNode *) * (size_t)(master->numslaves + 1));
    master->slaves[master->numslaves] = slave;
    master->numslaves++;
    master->flags |= CLUSTER_NODE_MIGRATE_TO;
    return C_OK;
}

int clusterNodeRemoveReplica(clusterNode *master, clusterNode *slave) {
    for (int j = 0; j < master->numslaves; j++) {
        if (master->slaves[j] != slave) continue;
        // Closes the gap and keeps the order of the rest. With 4 replicas and j = 1, the 2
        // pointers after it move down one place. The array is not shrunk; the next add resizes it.
        if (j + 1 < master->numslaves)
            memmove(master->slaves + j, master->slaves + j + 1,
                    sizeof(clusterNode *) * (size_t)(master->numslaves - j - 1));
        master->numslaves--;
        if (master->numslaves == 0) master->flags &= ~CLUSTER_NODE_MIGRATE_TO;
        return C_OK;
    }
    return C_ERR;
}

int clusterCountNonFailingReplicas(clusterNode *n) {
    int okslaves = 0;
    for (int j = 0; j < n->numslaves; j++)
        if (!nodeFailed(n->slaves[j])) okslaves++;
    return okslaves;
}

// Replicas are skipped, so what counts is the lists held by masters. It walks the whole table,
// which clusterNodeSetSlotBit avoids except on a node's first slot.
int clusterMastersHaveReplicas(void) {
    dictIterator *di = dictGetIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    long slaves = 0;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (nodeIsSlave(node)) continue;
        slaves += node->numslaves;
    }
    dictReleaseIterator(di);
    return slaves != 0;
}

void clusterSetNodeAsMaster(clusterNode *n) {
    if (nodeIsMaster(n)) return;
    if (n->slaveof) {
        // Must run before slaveof is cleared below, as that pointer is the way to the old master's
        // list.
        clusterNodeRemoveReplica(n->slaveof, n);
        if (n != myself) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    n->flags &= ~CLUSTER_NODE_SLAVE;
    n->flags |= CLUSTER_NODE_MASTER;
    n->slaveof = NULL;
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
}

// Takes the highest configEpoch in the table, but never less than currentEpoch: node epochs 3 and
// 7 with a currentEpoch of 5 give 7, and with a currentEpoch of 9 give 9.
uint64_t clusterGetMaxEpoch(void) {
    uint64_t max = 0;
    dictIterator *di = dictGetIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (node->configEpoch > max) max = node->configEpoch;
    }
    dictReleaseIterator(di);
    if (max < CLUSTER_STATE->currentEpoch) max = CLUSTER_STATE->currentEpoch;
    return max;
}

// ---------------------------------------------------------------------------
// Slot map.

int bitmapTestBit(const unsigned char *bitmap, int pos) { return (bitmap[pos / 8] & (1 << (pos & 7))) != 0; }

// Slots are numbered from the lowest bit of each byte: pos 10 is byte 1, mask 1 << 2 = 4. No range
// check is made, so pos must lie within the bitmap.
void bitmapSetBit(unsigned char *bitmap, int pos) { bitmap[pos / 8] |= (unsigned char)(1 << (pos & 7)); }

void bitmapClearBit(unsigned char *bitmap, int pos) { bitmap[pos / 8] &= (unsigned char)~(1 << (pos & 7)); }

int clusterNodeGetSlotBit(clusterNode *n, int slot) { return bitmapTestBit(n->slots, slot); }

// Returns the previous bit, and counts the slot only when that was 0, so setting a bit twice keeps
// numslots equal to the number of set bits. The cluster-wide slot map is not touched;
// clusterAddSlot does both.
int clusterNodeSetSlotBit(clusterNode *n, int slot) {
    int old = bitmapTestBit(n->slots, slot);
    bitmapSetBit(n->slots, slot);
    if (!old) {
        n->numslots++;
        // A master that gains its first slot may receive migrating replicas
        // once some master of the cluster has one.
        if (n->numslots == 1 && clusterMastersHaveReplicas()) n->flags |= CLUSTER_NODE_MIGRATE_TO;
    }
    return old;
}

int clusterNodeClearSlotBit(clusterNode *n, int slot) {
    int old = bitmapTestBit(n->slots, slot);
    bitmapClearBit(n->slots, slot);
    if (old) n->numslots--;
    return old;
}

int clusterAddSlot(clusterNode *n, int slot) {
    // A slot with an owner is refused even when the owner is n, so moving a slot takes a
    // clusterDelSlot first.
    if (CLUSTER_STATE->slots[slot]) return C_ERR;
    clusterNodeSetSlotBit(n, slot);
    CLUSTER_STATE->slots[slot] = n;
    return C_OK;
}

int clusterDelSlot(int slot) {
    clusterNode *n = CLUSTER_STATE->slots[slot];
    if (!n) return C_ERR;
    // The map and the owner's bitmap must agree; a clear bit here means they have drifted apart,
    // and the server stops. The call inside the assertion does the actual clearing.
    serverAssert(clusterNodeClearSlotBit(n, slot) == 1);
    CLUSTER_STATE->slots[slot] = NULL;
    return C_OK;
}

int clusterDelNodeSlots(clusterNode *node) {
    int deleted = 0;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!clusterNodeGetSlotBit(node, j)) continue;
        // The node's bitmap may claim a slot that the map gives to another node or to none. Then
        // just the bit is cleared, so the real owner keeps its slot.
        if (CLUSTER_STATE->slots[j] == node)
            clusterDelSlot(j);
        else
            clusterNodeClearSlotBit(node, j);
        deleted++;
    }
    return deleted;
}

void clusterCloseAllSlots(void) {
    // The sizes come from sizeof on the members, which relies on both being arrays inside the
    // state and not pointers.
    memset(CLUSTER_STATE->migrating_slots_to, 0, sizeof(CLUSTER_STATE->migrating_slots_to));
    memset(CLUSTER_STATE->importing_slots_from, 0, sizeof(CLUSTER_STATE->importing_slots_from));
}

int clusterMyselfIsReplica(void) { return nodeIsSlave(myself) != 0; }
