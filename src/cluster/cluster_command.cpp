// The CLUSTER command.

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"
#include "persistence/replication.h"
#include "server/keyspace/db.h"
#include "server/keyspace/keys.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/ldbchild.h"

// ---------------------------------------------------------------------------
// Replies built from the slot table.

static void addNodeReplyForClusterSlot(client *c, clusterNode *node, int start_slot, int end_slot) {
    // The array length goes out before the elements, so the replicas are counted first. The same
    // nodeFailed() test must be used here and in the loop that writes them, or the client would
    // read a malformed reply. With four replicas, one of them failed, the length is 3 + 3 = 6.
    int nested_elements = 3; // slots (2) + master addr (1)
    for (int i = 0; i < node->numslaves; i++)
        if (!nodeFailed(node->slaves[i])) nested_elements++;
    addReplyArrayLen(c, nested_elements);
    addReplyLongLong(c, start_slot);
    addReplyLongLong(c, end_slot);
    addReplyArrayLen(c, 3);
    addReplyBulkCString(c, node->ip);
    addReplyLongLong(c, node->port);
    // The name is sent by length because it is a fixed-size field and is not relied on to end in a
    // zero byte.
    addReplyBulkCBuffer(c, node->name, CLUSTER_NAMELEN);
    for (int i = 0; i < node->numslaves; i++) {
        clusterNode *r = node->slaves[i];
        if (nodeFailed(r)) continue;
        addReplyArrayLen(c, 3);
        addReplyBulkCString(c, r->ip);
        addReplyLongLong(c, r->port);
        addReplyBulkCBuffer(c, r->name, CLUSTER_NAMELEN);
    }
}

// One pass over the slot table: one entry per run of slots with one owner.
static void clusterReplyMultiBulkSlots(client *c) {
    // n is the owner of the run being built, or NULL between runs, and start is the first slot of
    // that run. start is read only while n is set.
    int num_masters = 0, start = -1;
    clusterNode *n = NULL;
    // The number of runs is known only after the scan, so a placeholder is reserved here and must
    // be filled in by setDeferredArrayLen() at the end.
    void *slot_replylen = addReplyDeferredLen(c);
    // The loop goes one step past the last slot. That extra step sees a NULL owner, which closes a
    // run reaching the end of the table without a separate check after the loop.
    for (int i = 0; i <= CLUSTER_SLOTS; i++) {
        clusterNode *cur = i < CLUSTER_SLOTS ? CLUSTER_STATE->slots[i] : NULL;
        // A run closes when the owner changes or the slot is unassigned. With slots 0-2 owned by
        // A, 3 unassigned and 4-5 owned by B, step 3 emits 0-2, step 4 opens B and step 6 emits
        // 4-5.
        if (n != NULL && cur != n) {
            addNodeReplyForClusterSlot(c, n, start, i - 1);
            num_masters++;
            n = NULL;
        }
        // This is a second test, not an else, because one step can both close a run and open the
        // next when two owners are adjacent.
        if (cur != NULL && n == NULL) {
            n = cur;
            start = i;
        }
    }
    setDeferredArrayLen(c, slot_replylen, num_masters);
}

// Builds the text for CLUSTER INFO. The returned string belongs to the caller, which must free it.
static sds clusterGenInfo(void) {
    clusterState *cs = CLUSTER_STATE;
    int slots_assigned = 0, slots_ok = 0, slots_pfail = 0, slots_fail = 0;
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        clusterNode *n = cs->slots[j];
        if (n == NULL) continue;
        slots_assigned++;
        // Each assigned slot lands in exactly one of the three counters, so ok + pfail + fail
        // equals slots_assigned. The failed test comes first, so a node matching both tests counts
        // as failed.
        if (nodeFailed(n))
            slots_fail++;
        else if (nodeTimedOut(n))
            slots_pfail++;
        else
            slots_ok++;
    }
    // A replica reports its master's config epoch as its own. It falls back to its own value while
    // its master is unknown.
    clusterNode *myepochnode = (nodeIsSlave(myself) && myself->slaveof) ? myself->slaveof : myself;
    sds info =
        sdscatprintf(sdsempty(),
                     "cluster_state:%s\r\n"
                     "cluster_slots_assigned:%d\r\n"
                     "cluster_slots_ok:%d\r\n"
                     "cluster_slots_pfail:%d\r\n"
                     "cluster_slots_fail:%d\r\n"
                     "cluster_known_nodes:%lu\r\n"
                     "cluster_size:%d\r\n"
                     "cluster_current_epoch:%llu\r\n"
                     "cluster_my_epoch:%llu\r\n",
                     cs->state == CLUSTER_OK ? "ok" : "fail", slots_assigned, slots_ok, slots_pfail,
                     slots_fail, (unsigned long)dictSize(cs->nodes), cs->size,
                     (unsigned long long)cs->currentEpoch, (unsigned long long)myepochnode->configEpoch);
    long long tot = 0;
    // Message types with a zero count get no line of their own, but the total is printed even when
    // it is 0.
    for (int i = 0; i < CLUSTERMSG_TYPE_COUNT; i++) {
        if (!cs->stats_bus_messages_sent[i]) continue;
        tot += cs->stats_bus_messages_sent[i];
        info = sdscatprintf(info, "cluster_stats_messages_%s_sent:%lld\r\n", clusterGetMessageTypeString(i),
                            cs->stats_bus_messages_sent[i]);
    }
    info = sdscatprintf(info, "cluster_stats_messages_sent:%lld\r\n", tot);
    // The accumulator is shared with the sent counters above and has to be cleared before summing
    // the received ones.
    tot = 0;
    for (int i = 0; i < CLUSTERMSG_TYPE_COUNT; i++) {
        if (!cs->stats_bus_messages_received[i]) continue;
        tot += cs->stats_bus_messages_received[i];
        info = sdscatprintf(info, "cluster_stats_messages_%s_received:%lld\r\n",
                            clusterGetMessageTypeString(i), cs->stats_bus_messages_received[i]);
    }
    info = sdscatprintf(info, "cluster_stats_messages_received:%lld\r\n", tot);
    return info;
}

// ---------------------------------------------------------------------------
// Reset.

static void clusterReset(int hard) {
    // A replica first becomes a master and stops replicating, and then drops its dataset. Emptying
    // it is needed here because the caller refuses the reset only for masters that hold keys.
    if (nodeIsSlave(myself)) {
        clusterSetNodeAsMaster(myself);
        replicationUnsetMaster();
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    }
    clusterCloseAllSlots();
    resetManualFailover();
    // The result is ignored because many slots may have no owner. This clears the slots of all
    // nodes, not just those of this one, before the nodes themselves are removed.
    for (int j = 0; j < CLUSTER_SLOTS; j++) clusterDelSlot(j);

    // The loop deletes nodes from the dictionary it walks, which needs a safe iterator.
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        // This node's own entry survives the loop. A soft reset keeps it as is, and a hard reset
        // renames it below.
        if (node == myself) continue;
        clusterDelNode(node);
    }
    dictReleaseIterator(di);

    // A soft reset stops short of this block, so the node keeps its name and its epochs. A hard
    // reset returns as a node with a new identity and all three epochs at 0.
    if (hard) {
        CLUSTER_STATE->currentEpoch = 0;
        CLUSTER_STATE->lastVoteEpoch = 0;
        myself->configEpoch = 0;
        serverLog(LL_WARNING, "configEpoch set to 0 via CLUSTER RESET HARD");
        // The nodes dictionary is keyed by name, so the entry must be removed under the old name
        // before the name is overwritten. Otherwise the node would stay filed under a key that no
        // longer matches it. The dictionary lookup needs an sds, hence the temporary copy.
        sds oldname = sdsnewlen(myself->name, CLUSTER_NAMELEN);
        dictDelete(CLUSTER_STATE->nodes, oldname);
        sdsfree(oldname);
        getRandomHexChars(myself->name, CLUSTER_NAMELEN);
        // Files the same node object again, now under its new name. Until this runs, myself is
        // absent from the dictionary.
        clusterAddNode(myself);
        serverLog(LL_NOTICE, "Node hard reset, now I'm %.40s", myself->name);
    }
    // Saving the configuration and recomputing the state are requested as flags, so one save
    // covers all the changes made above.
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_FSYNC_CONFIG);
}

// ---------------------------------------------------------------------------
// The command.

// The slot named by the argument, or -1 after replying the error.
static int getSlotOrReply(client *c, robj *o) {
    long long slot;
    // Non-integers and out-of-range numbers share one error. Valid slots run from 0 to
    // CLUSTER_SLOTS - 1, which leaves -1 free as the failure value. Callers must return without
    // replying again.
    if (getLongLongFromObject(o, &slot) != C_OK || slot < 0 || slot >= CLUSTER_SLOTS) {
        addReplyError(c, "Invalid or out of range slot");
        return -1;
    }
    // The narrowing is harmless only after the range check. Cast first, 4294967296 would turn into
    // slot 0.
    return (int)slot;
}

// Each command form is followed by its indented description lines. The closing NULL marks the end,
// since addReplyHelp() is given no count.
static const char *clusterHelp[] = {
    "ADDSLOTS <slot> [<slot> ...]",
    "    Assign slots to current node.",
    "BUMPEPOCH",
    "    Advance the cluster config epoch.",
    "COUNT-FAILURE-REPORTS <node-id>",
    "    Return number of failure reports for <node-id>.",
    "COUNTKEYSINSLOT <slot>",
    "    Return the number of keys in <slot>.",
    "DELSLOTS <slot> [<slot> ...]",
    "    Delete slots information from current node.",
    "FAILOVER [FORCE|TAKEOVER]",
    "    Promote current replica node to being a master.",
    "FORGET <node-id>",
    "    Remove a node from the cluster.",
    "GETKEYSINSLOT <slot> <count>",
    "    Return key names stored by current node in a slot.",
    "FLUSHSLOTS",
    "    Delete current node own slots information.",
    "INFO",
    "    Return information about the cluster.",
    "KEYSLOT <key>",
    "    Return the hash slot for <key>.",
    "MEET <ip> <port> [<bus-port>]",
    "    Connect nodes into a working cluster.",
    "MYID",
    "    Return the node id.",
    "NODES",
    "    Return cluster configuration seen by node. Output format:",
    "    <id> <ip:port> <flags> <master> <pings> <pongs> <epoch> <link> <slot> ...",
    "REPLICATE <node-id>",
    "    Configure current node as replica to <node-id>.",
    "RESET [HARD|SOFT]",
    "    Reset current node (default: soft).",
    "SET-CONFIG-EPOCH <epoch>",
    "    Set config epoch of current node.",
    "SETSLOT <slot> (IMPORTING|MIGRATING|STABLE|NODE <node-id>)",
    "    Set slot state.",
    "REPLICAS <node-id>",
    "    Return <node-id> replicas.",
    "SAVECONFIG",
    "    Force saving cluster configuration on disk.",
    "SLOTS",
    "    Return information about slots range mappings. Each range is made of:",
    "    start, end, master and replicas IP addresses, ports and ids",
    NULL};

// A node named by a client argument, or NULL (only 40-byte names match).
static clusterNode *lookupNodeArg(robj *o) {
    // clusterLookupNode() is not told a length, so arguments of any other size are turned away
    // first. No reply is sent here: callers word their own error for NULL.
    sds s = (sds)o->ptr;
    if (sdslen(s) != CLUSTER_NAMELEN) return NULL;
    return clusterLookupNode(s);
}

// Serves ADDSLOTS (del is 0) and DELSLOTS (del is 1) in two passes. The first validates all
// arguments and only marks them in seen, the second applies them. An error in the last argument
// therefore leaves the slot table untouched.
static void clusterCommandSlots(client *c, int del) {
    unsigned char *seen = (unsigned char *)zcalloc(CLUSTER_SLOTS);
    for (int j = 2; j < c->argc; j++) {
        int slot = getSlotOrReply(c, c->argv[j]);
        if (slot == -1) {
            zfree(seen);
            return;
        }
        // DELSLOTS only asks that the slot has an owner, which may be another node. ADDSLOTS asks
        // for the opposite, so a slot owned by anyone, this node included, is busy.
        if (del && CLUSTER_STATE->slots[slot] == NULL) {
            addReplyErrorFormat(c, "Slot %d is already unassigned", slot);
            zfree(seen);
            return;
        } else if (!del && CLUSTER_STATE->slots[slot]) {
            addReplyErrorFormat(c, "Slot %d is already busy", slot);
            zfree(seen);
            return;
        }
        // The old value is compared, so the first mention passes with 0 and the second fails with
        // 1. For ADDSLOTS 5 6 5 the third argument is the one that is rejected.
        if (seen[slot]++ == 1) {
            addReplyErrorFormat(c, "Slot %d specified multiple times", slot);
            zfree(seen);
            return;
        }
    }
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
        if (!seen[j]) continue;
        // An owned slot is no longer being imported.
        if (CLUSTER_STATE->importing_slots_from[j]) CLUSTER_STATE->importing_slots_from[j] = NULL;
        if (del) {
            clusterDelSlot(j);
        } else {
            // The first pass proved that the slot has no owner and nothing has run in between, so
            // a failure here would mean a broken slot table.
            int retval = clusterAddSlot(myself, j);
            serverAssertWithInfo(c, NULL, retval == C_OK);
        }
    }
    zfree(seen);
    clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    addReply(c, shared.ok);
}

// CLUSTER SETSLOT <slot> IMPORTING|MIGRATING|STABLE|NODE [<node-id>].
static void clusterCommandSetSlot(client *c) {
    // Runs after clusterCommand() has checked that argc is at least 4, so the slot and the action
    // can be read directly. An action with the wrong number of arguments falls through to the
    // final error.
    if (nodeIsSlave(myself)) {
        addReplyError(c, "Please use SETSLOT only with masters.");
        return;
    }
    int slot = getSlotOrReply(c, c->argv[2]);
    if (slot == -1) return;
    const char *action = (const char *)c->argv[3]->ptr;

    if (!strcasecmp(action, "migrating") && c->argc == 5) {
        // Migrating and importing mirror each other: only the owner can mark a slot as leaving,
        // and only a node that is not the owner can mark it as arriving. Neither action changes
        // the owner, which takes SETSLOT NODE.
        if (CLUSTER_STATE->slots[slot] != myself) {
            addReplyErrorFormat(c, "I'm not the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == NULL) {
            addReplyErrorFormat(c, "I don't know about node %s", (char *)c->argv[4]->ptr);
            return;
        }
        CLUSTER_STATE->migrating_slots_to[slot] = n;
    } else if (!strcasecmp(action, "importing") && c->argc == 5) {
        if (CLUSTER_STATE->slots[slot] == myself) {
            addReplyErrorFormat(c, "I'm already the owner of hash slot %u", slot);
            return;
        }
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == NULL) {
            addReplyErrorFormat(c, "I don't know about node %s", (char *)c->argv[4]->ptr);
            return;
        }
        CLUSTER_STATE->importing_slots_from[slot] = n;
    } else if (!strcasecmp(action, "stable") && c->argc == 4) {
        // Drops both marks whatever their state, so the call is harmless for a slot that was not
        // moving. The owner stays the same.
        CLUSTER_STATE->importing_slots_from[slot] = NULL;
        CLUSTER_STATE->migrating_slots_to[slot] = NULL;
    } else if (!strcasecmp(action, "node") && c->argc == 5) {
        clusterNode *n = lookupNodeArg(c->argv[4]);
        if (n == NULL) {
            addReplyErrorFormat(c, "Unknown node %s", (char *)c->argv[4]->ptr);
            return;
        }
        // Counted once, before the owner changes, and used for two decisions: whether the slot may
        // be given away, and whether its migration has ended.
        unsigned int keys = countKeysInSlot((unsigned int)slot);
        // Giving the slot away with keys still in it would leave them on a node that no longer
        // serves the slot. Naming this node as the owner again is allowed with keys present.
        if (CLUSTER_STATE->slots[slot] == myself && n != myself && keys != 0) {
            addReplyErrorFormat(c,
                                "Can't assign hashslot %d to a different node while I still hold keys for "
                                "this hash slot.",
                                slot);
            return;
        }
        // The last key has left: the migration of the slot is over.
        if (keys == 0 && CLUSTER_STATE->migrating_slots_to[slot])
            CLUSTER_STATE->migrating_slots_to[slot] = NULL;
        // The old owner has to be cleared before the new one is set, as a slot has one owner at a
        // time. The result is ignored because the slot may have had none.
        clusterDelSlot(slot);
        clusterAddSlot(n, slot);
        // Taking a slot over after importing it: claim it with a new epoch so
        // the rest of the cluster accepts the new owner.
        if (n == myself && CLUSTER_STATE->importing_slots_from[slot]) {
            // Only the log line depends on the bump. The importing mark is cleared and the pong is
            // sent even when the epoch did not change.
            if (clusterBumpConfigEpochWithoutConsensus() == C_OK) {
                serverLog(LL_WARNING, "configEpoch updated after importing slot %d", slot);
            }
            CLUSTER_STATE->importing_slots_from[slot] = NULL;
            // Sent last, once the slot's owner and the epoch are both up to date, so that other
            // nodes hear of the change without waiting for regular traffic.
            clusterBroadcastPong(CLUSTER_BROADCAST_ALL);
        }
    } else {
        addReplyError(c, "Invalid CLUSTER SETSLOT action or number of arguments. Try CLUSTER HELP");
        return;
    }
    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
    addReply(c, shared.ok);
}

// Most branches test the subcommand name together with its argument count. A known name with the
// wrong count therefore matches nothing and ends in the syntax error at the bottom. Names are
// compared without regard to case.
void clusterCommand(client *c) {
    if (server.cluster_enabled == 0) {
        addReplyError(c, "This instance has cluster support disabled");
        return;
    }
    // Read before any look at argc, so the command must be called with at least one argument after
    // its name.
    const char *sub = (const char *)c->argv[1]->ptr;

    // These talk to other nodes or write the nodes file: a forked debugging
    // session can do neither. The rest change only the session's copy.
    if (inLdbChild() && (!strcasecmp(sub, "meet") || !strcasecmp(sub, "saveconfig") ||
                         !strcasecmp(sub, "replicate") || !strcasecmp(sub, "failover"))) {
        addReplyError(c, LDB_CHILD_ERR);
        return;
    }

    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, clusterHelp);
    } else if (!strcasecmp(sub, "meet") && (c->argc == 4 || c->argc == 5)) {
        long long port, cport;
        if (getLongLongFromObject(c->argv[3], &port) != C_OK) {
            addReplyErrorFormat(c, "Invalid TCP base port specified: %s", (char *)c->argv[3]->ptr);
            return;
        }
        if (c->argc == 5) {
            if (getLongLongFromObject(c->argv[4], &cport) != C_OK) {
                addReplyErrorFormat(c, "Invalid TCP bus port specified: %s", (char *)c->argv[4]->ptr);
                return;
            }
        } else {
            // Without an explicit bus port it is derived from the base port. The sum can pass
            // 65535 for a high base port, which is why cport is range-checked below in both cases.
            cport = port + CLUSTER_PORT_INCR;
        }
        // The order matters: the ports are checked while still long long, and only then narrowed
        // to int for the handshake. errno is read only after a zero return, and only EINVAL counts
        // as a bad address. Other failures to start a handshake still answer OK.
        if (port < 0 || port > 65535 || cport < 0 || cport > 65535 ||
            (clusterStartHandshake((char *)c->argv[2]->ptr, (int)port, (int)cport) == 0 && errno == EINVAL)) {
            addReplyErrorFormat(c, "Invalid node address specified: %s:%s", (char *)c->argv[2]->ptr,
                                (char *)c->argv[3]->ptr);
        } else {
            addReply(c, shared.ok);
        }
    } else if (!strcasecmp(sub, "nodes") && c->argc == 2) {
        sds nodes = clusterGenNodesDescription(0, 0);
        addReplyVerbatim(c, nodes, sdslen(nodes), "txt");
        sdsfree(nodes);
    } else if (!strcasecmp(sub, "myid") && c->argc == 2) {
        addReplyBulkCBuffer(c, myself->name, CLUSTER_NAMELEN);
    } else if (!strcasecmp(sub, "slots") && c->argc == 2) {
        clusterReplyMultiBulkSlots(c);
    } else if (!strcasecmp(sub, "flushslots") && c->argc == 2) {
        // Keys must go first, or they would be left in slots this node no longer owns. Only
        // database 0 is checked because cluster mode uses no other.
        if (dictSize(server.db[0].dict) != 0) {
            addReplyError(c, "DB must be empty to perform CLUSTER FLUSHSLOTS.");
            return;
        }
        clusterDelNodeSlots(myself);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if ((!strcasecmp(sub, "addslots") || !strcasecmp(sub, "delslots")) && c->argc >= 3) {
        clusterCommandSlots(c, !strcasecmp(sub, "delslots"));
    } else if (!strcasecmp(sub, "bumpepoch") && c->argc == 2) {
        // The epoch is printed after the attempt, so BUMPED shows the new value and STILL shows
        // the unchanged one.
        int retval = clusterBumpConfigEpochWithoutConsensus();
        addReplyStatusFormat(c, "%s %llu", retval == C_OK ? "BUMPED" : "STILL",
                             (unsigned long long)myself->configEpoch);
    } else if (!strcasecmp(sub, "info") && c->argc == 2) {
        sds info = clusterGenInfo();
        addReplyVerbatim(c, info, sdslen(info), "txt");
        sdsfree(info);
    } else if (!strcasecmp(sub, "saveconfig") && c->argc == 2) {
        // Saves at once rather than through the before-sleep flags, so the client learns whether
        // the write worked.
        if (clusterSaveConfig(1) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyErrorFormat(c, "error saving the cluster node config: %s", strerror(errno));
    } else if (!strcasecmp(sub, "keyslot") && c->argc == 3) {
        sds key = (sds)c->argv[2]->ptr;
        // The length is passed along, so keys containing zero bytes hash in full. The key does not
        // have to exist.
        addReplyLongLong(c, keyHashSlot(key, (int)sdslen(key)));
    } else if (!strcasecmp(sub, "countkeysinslot") && c->argc == 3) {
        long long slot;
        // The helper has already replied when the argument is not an integer, so this only
        // returns. The range is tested before the cast to unsigned, which would turn a negative
        // slot into a huge one.
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, NULL) != C_OK) return;
        if (slot < 0 || slot >= CLUSTER_SLOTS) {
            addReplyError(c, "Invalid slot");
            return;
        }
        addReplyLongLong(c, countKeysInSlot((unsigned int)slot));
    } else if (!strcasecmp(sub, "getkeysinslot") && c->argc == 4) {
        long long maxkeys, slot;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &slot, NULL) != C_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &maxkeys, NULL) != C_OK) return;
        if (slot < 0 || slot >= CLUSTER_SLOTS || maxkeys < 0) {
            addReplyError(c, "Invalid slot or number of keys");
            return;
        }
        unsigned int keys_in_slot = countKeysInSlot((unsigned int)slot);
        // The request is capped by what the slot holds, so a huge count cannot cause a huge
        // allocation. With 3 keys in the slot, a count of 1000 gives 3 and a count of 2 gives 2.
        unsigned int numkeys = maxkeys > keys_in_slot ? keys_in_slot : (unsigned int)maxkeys;
        // At least one element is allocated, so a count of 0 or an empty slot does not ask for
        // zero bytes.
        robj **keys = (robj **)zmalloc(sizeof(robj *) * (numkeys ? numkeys : 1));
        // The number actually returned replaces the estimate, and both the array length and the
        // loop below use it.
        numkeys = getKeysInSlot((unsigned int)slot, keys, numkeys);
        addReplyArrayLen(c, numkeys);
        for (unsigned int j = 0; j < numkeys; j++) {
            addReplyBulk(c, keys[j]);
            // The array holds a reference to each key, which is released once the key is in the
            // reply. zfree() below frees only the array.
            decrRefCount(keys[j]);
        }
        zfree(keys);
    } else if (!strcasecmp(sub, "forget") && c->argc == 3) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", (char *)c->argv[2]->ptr);
            return;
        } else if (n == myself) {
            addReplyError(c, "I tried hard but I can't forget myself...");
            return;
        } else if (nodeIsSlave(myself) && myself->slaveof == n) {
            addReplyError(c, "Can't forget my master!");
            return;
        }
        // The blacklist entry is made while the node still exists. It keeps gossip from other
        // nodes, which may still list the node, from adding it straight back.
        clusterBlacklistAddNode(n);
        clusterDelNode(n);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "count-failure-reports") && c->argc == 3) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", (char *)c->argv[2]->ptr);
            return;
        }
        addReplyLongLong(c, clusterNodeFailureReportsCount(n));
    } else if (!strcasecmp(sub, "set-config-epoch") && c->argc == 3) {
        long long epoch;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &epoch, NULL) != C_OK) return;
        if (epoch < 0) {
            // Three conditions guard the assignment: the value is not negative, this node knows
            // nobody but itself, and its epoch is still 0. Together they limit the command to a
            // fresh node, where no other node can have seen a different epoch.
            addReplyErrorFormat(c, "Invalid config epoch specified: %lld", epoch);
        } else if (dictSize(CLUSTER_STATE->nodes) > 1) {
            addReplyError(
                c, "The user can assign a config epoch only when the node does not know any other node.");
        } else if (myself->configEpoch != 0) {
            addReplyError(c, "Node config epoch is already non-zero");
        } else {
            myself->configEpoch = (uint64_t)epoch;
            serverLog(LL_WARNING, "configEpoch set to %llu via CLUSTER SET-CONFIG-EPOCH",
                      (unsigned long long)myself->configEpoch);
            // Keeps currentEpoch at least as high as this node's own epoch. With currentEpoch at
            // 3, setting 7 raises it to 7, while setting 2 leaves it at 3.
            if (CLUSTER_STATE->currentEpoch < (uint64_t)epoch) CLUSTER_STATE->currentEpoch = (uint64_t)epoch;
            clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
            addReply(c, shared.ok);
        }
    } else if (!strcasecmp(sub, "reset") && (c->argc == 2 || c->argc == 3)) {
        int hard = 0;
        if (c->argc == 3) {
            if (!strcasecmp((char *)c->argv[2]->ptr, "hard")) {
                hard = 1;
            } else if (strcasecmp((char *)c->argv[2]->ptr, "soft")) {
                addReply(c, shared.syntaxerr);
                return;
            }
        }
        // Only masters are refused for holding keys. A replica's data is a copy, and
        // clusterReset() empties it.
        if (nodeIsMaster(myself) && dictSize(c->db->dict) != 0) {
            addReplyError(c, "CLUSTER RESET can't be called with master nodes containing keys");
            return;
        }
        clusterReset(hard);
        addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "setslot") && c->argc >= 4) {
        clusterCommandSetSlot(c);
    } else if (!strcasecmp(sub, "replicate") && c->argc == 3) {
        // The checks run from the target to this node: it must be known, be another node and be a
        // master, as replicas of replicas are refused. Nothing changes until all of them pass.
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", (char *)c->argv[2]->ptr);
            return;
        }
        if (n == myself) {
            addReplyError(c, "Can't replicate myself");
            return;
        }
        if (nodeIsSlave(n)) {
            addReplyError(c, "I can only replicate a master, not a replica.");
            return;
        }
        // A master gives up its role only when it has nothing to lose.
        if (nodeIsMaster(myself) && (myself->numslots != 0 || dictSize(server.db[0].dict) != 0)) {
            addReplyError(c, "To set a master the node must be empty and without assigned slots.");
            return;
        }
        // A node that is already a replica gets here even with keys, since the emptiness test
        // applies to masters only. This is how a replica is moved to another master.
        clusterSetMaster(n);
        clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
        addReply(c, shared.ok);
    } else if ((!strcasecmp(sub, "slaves") || !strcasecmp(sub, "replicas")) && c->argc == 3) {
        clusterNode *n = lookupNodeArg(c->argv[2]);
        if (!n) {
            addReplyErrorFormat(c, "Unknown node %s", (char *)c->argv[2]->ptr);
            return;
        }
        if (nodeIsSlave(n)) {
            addReplyError(c, "The specified node is not a master");
            return;
        }
        // Failed replicas are listed too, unlike in CLUSTER SLOTS, so numslaves is the exact
        // length of the array.
        addReplyArrayLen(c, n->numslaves);
        for (int j = 0; j < n->numslaves; j++) addReplyBulkSds(c, clusterGenNodeDescription(n->slaves[j], 0));
    } else if (!strcasecmp(sub, "failover") && (c->argc == 2 || c->argc == 3)) {
        // At most one of the two can be set, because both come from the same optional argument.
        // With neither, the master must be reachable.
        int force = 0, takeover = 0;
        if (c->argc == 3) {
            if (!strcasecmp((char *)c->argv[2]->ptr, "force")) {
                force = 1;
            } else if (!strcasecmp((char *)c->argv[2]->ptr, "takeover")) {
                takeover = 1;
            } else {
                addReply(c, shared.syntaxerr);
                return;
            }
        }
        // The order protects the later tests: slaveof is known to be set before its state and link
        // are read. FORCE and TAKEOVER skip the check on the master's health but still need a
        // known master.
        if (nodeIsMaster(myself)) {
            addReplyError(c, "You should send CLUSTER FAILOVER to a replica");
            return;
        } else if (myself->slaveof == NULL) {
            addReplyError(c, "I'm a replica but my master is unknown to me");
            return;
        } else if (!force && !takeover && (nodeFailed(myself->slaveof) || myself->slaveof->link == NULL)) {
            addReplyError(c, "Master is down or failed, please use CLUSTER FAILOVER FORCE");
            return;
        }
        // No result is checked, so the OK tells the client that the request was accepted, not that
        // this node has become a master.
        clusterStartManualFailover(force, takeover);
        addReply(c, shared.ok);
    } else {
        // Reached by unknown names and by known ones with a wrong argument count, such as KEYSLOT
        // without a key.
        addReplySubcommandSyntaxError(c);
    }
}
