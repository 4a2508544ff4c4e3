// Blocking operations: blocking and unblocking clients, the registry of
// clients waiting on keys, serving keys that became ready, deadlines and the
// idle-client time-out.

#include "server/net/blocked.h"

#include <cstring>

#include "cluster/cluster.h"
#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/clocks/monotonic.h"
#include "foundation/rax.h"
#include "foundation/clocks/ustime.h"
#include "modules/module.h"
#include "persistence/replication.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/process/latency.h"
#include "server/process/slowlog.h"

// ---------------------------------------------------------------------------
// Blocking and unblocking.

void blockClient(client *c, int btype) {
    // The master link never waits on keys or replicas: its stream would stop.
    serverAssert(!(c->flags & CLIENT_MASTER && btype != BLOCKED_MODULE && btype != BLOCKED_PAUSE));
    c->flags |= CLIENT_BLOCKED;
    c->btype = btype;
    server.blocked_clients++;
    server.blocked_clients_by_type[btype]++;
    addClientToTimeoutTable(c);
    if (btype == BLOCKED_PAUSE) {
        listAddNodeTail(server.paused_clients, c);
        c->paused_list_node = listLast(server.paused_clients);
        // The command already parsed runs when the pause ends.
        c->flags |= CLIENT_PENDING_COMMAND;
    }
}

void blockForKeys(client *c, int btype, robj **keys, int numkeys, long long timeout, robj *target,
                  blockingListPos *listpos, streamID *ids) {
    c->bpop.timeout = timeout;
    c->bpop.target = target;
    if (listpos != NULL) c->bpop.listpos = *listpos;
    if (target != NULL) incrRefCount(target);

    for (int j = 0; j < numkeys; j++) {
        // A key named twice is waited on once.
        if (dictFind(c->bpop.keys, keys[j]) != NULL) continue;
        bkinfo *bki = (bkinfo *)zmalloc(sizeof(*bki));
        bki->listnode = NULL;
        if (btype == BLOCKED_STREAM && ids != NULL)
            bki->stream_id = ids[j];
        else
            bki->stream_id = streamID{0, 0};
        serverAssert(dictAdd(c->bpop.keys, keys[j], bki) == DICT_OK);
        incrRefCount(keys[j]);

        // The key's waiting list, created with the first waiter.
        list *l;
        dictEntry *de = dictFind(c->db->blocking_keys, keys[j]);
        if (de == NULL) {
            l = listCreate();
            int retval = dictAdd(c->db->blocking_keys, keys[j], l);
            incrRefCount(keys[j]);
            serverAssertWithInfo(c, keys[j], retval == DICT_OK);
        } else {
            l = (list *)dictGetVal(de);
        }
        listAddNodeTail(l, c);
        bki->listnode = listLast(l);
    }
    blockClient(c, btype);
}

void unblockClientWaitingData(client *c) {
    serverAssertWithInfo(c, NULL, dictSize(c->bpop.keys) != 0);
    dictIterator *di = dictGetIterator(c->bpop.keys);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        robj *key = (robj *)dictGetKey(de);
        bkinfo *bki = (bkinfo *)dictGetVal(de);
        list *l = (list *)dictFetchValue(c->db->blocking_keys, key);
        serverAssertWithInfo(c, key, l != NULL);
        listDelNode(l, bki->listnode);
        // The last waiter takes the key out of the registry.
        if (listLength(l) == 0) dictDelete(c->db->blocking_keys, key);
    }
    dictReleaseIterator(di);
    dictEmpty(c->bpop.keys, NULL);

    if (c->bpop.target) {
        decrRefCount(c->bpop.target);
        c->bpop.target = NULL;
    }
    if (c->bpop.xread_group) {
        decrRefCount(c->bpop.xread_group);
        decrRefCount(c->bpop.xread_consumer);
        c->bpop.xread_group = NULL;
        c->bpop.xread_consumer = NULL;
    }
}

void unblockClient(client *c) {
    if (c->btype == BLOCKED_LIST || c->btype == BLOCKED_ZSET || c->btype == BLOCKED_STREAM) {
        unblockClientWaitingData(c);
    } else if (c->btype == BLOCKED_WAIT) {
        unblockClientWaitingReplicas(c);
    } else if (c->btype == BLOCKED_MODULE) {
        if (moduleClientIsBlockedOnKeys(c)) unblockClientWaitingData(c);
        unblockClientFromModule(c);
    } else if (c->btype == BLOCKED_PAUSE) {
        listDelNode(server.paused_clients, c->paused_list_node);
        c->paused_list_node = NULL;
    } else {
        serverPanic("Unknown btype in unblockClient().");
    }

    // The arguments were kept while blocked so that the service, module
    // callbacks and statistics could see them. A paused client's command has
    // not run yet: it keeps them.
    if (c->btype != BLOCKED_PAUSE) {
        freeClientOriginalArgv(c);
        resetClient(c);
    }

    server.blocked_clients--;
    server.blocked_clients_by_type[c->btype]--;
    c->flags &= ~CLIENT_BLOCKED;
    c->btype = BLOCKED_NONE;
    removeClientFromTimeoutTable(c);
    queueClientForReprocessing(c);
}

void queueClientForReprocessing(client *c) {
    if (c->flags & CLIENT_UNBLOCKED) return;
    c->flags |= CLIENT_UNBLOCKED;
    listAddNodeTail(server.unblocked_clients, c);
}

void processUnblockedClients(void) {
    // Keys that became ready before these clients were let go (those a
    // pause held, when its end let them go) are served before their
    // commands run, as they would have been without the pause.
    if (listLength(server.ready_keys)) handleClientsBlockedOnKeys();
    while (listLength(server.unblocked_clients)) {
        listNode *ln = listFirst(server.unblocked_clients);
        serverAssert(ln != NULL);
        client *c = (client *)ln->value;
        listDelNode(server.unblocked_clients, ln);
        c->flags &= ~CLIENT_UNBLOCKED;

        // A client may have blocked again meanwhile (a module); it waits.
        if (c->flags & CLIENT_BLOCKED) continue;
        if (processPendingCommandsAndResetClient(c) == C_ERR) continue; // freed
        // What arrived while it was blocked.
        if (c->querybuf && sdslen(c->querybuf) > 0) processInputBuffer(c);
    }
}

void replyToBlockedClientTimedOut(client *c) {
    if (c->btype == BLOCKED_LIST || c->btype == BLOCKED_ZSET || c->btype == BLOCKED_STREAM) {
        addReplyNullArray(c);
    } else if (c->btype == BLOCKED_WAIT) {
        addReplyLongLong(c, replicationCountAcksByOffset(c->bpop.reploffset));
    } else if (c->btype == BLOCKED_MODULE) {
        moduleBlockedClientTimedOut(c);
    } else {
        serverPanic("Unknown btype in replyToBlockedClientTimedOut().");
    }
}

void disconnectAllBlockedClients(void) {
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        if (!(c->flags & CLIENT_BLOCKED)) continue;
        // A paused client's command simply runs when the pause ends.
        if (c->btype == BLOCKED_PAUSE) continue;
        addReplyError(c, "-UNBLOCKED force unblock from blocking operation, "
                         "instance state changed (master -> replica?)");
        unblockClient(c);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }
}

void updateStatsOnUnblock(client *c, long blocked_us, long reply_us) {
    const long long total_cmd_duration = c->duration + blocked_us + reply_us;
    c->lastcmd->microseconds += total_cmd_duration;
    // The command as the client sent it, when it was rewritten.
    slowlogPushCurrentCommand(c, c->lastcmd, total_cmd_duration);
    latencyAddSampleIfNeeded("command-unblocking", reply_us / 1000);
}

// ---------------------------------------------------------------------------
// Ready keys.

void signalKeyAsReady(keyspaceDb *db, robj *key, int type) {
    int btype;
    switch (type) {
        case OBJ_LIST: btype = BLOCKED_LIST; break;
        case OBJ_ZSET: btype = BLOCKED_ZSET; break;
        case OBJ_STREAM: btype = BLOCKED_STREAM; break;
        case OBJ_MODULE: btype = BLOCKED_MODULE; break;
        default: return;
    }
    // Nothing to look up unless somebody could be waiting for this type.
    if (!server.blocked_clients_by_type[btype] && !server.blocked_clients_by_type[BLOCKED_MODULE]) return;
    if (dictFind(db->blocking_keys, key) == NULL) return;
    if (dictFind(db->ready_keys, key) != NULL) return;

    // The queue keeps the key beyond the caller: a key object that lives on
    // the caller's stack is copied.
    robj *k = key;
    if (k->refcount == OBJ_STATIC_REFCOUNT)
        k = dupStringObject(key);
    else
        incrRefCount(k);
    readyList *rl = (readyList *)zmalloc(sizeof(*rl));
    rl->key = k;
    rl->db = db;
    listAddNodeTail(server.ready_keys, rl);

    incrRefCount(k);
    serverAssert(dictAdd(db->ready_keys, k, NULL) == DICT_OK);
}

void serveClientsBlockedOnKey(readyList *rl, int btype, blockedServeProc serve, void *privdata) {
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == NULL) return;
    unsigned long numclients = listLength((list *)dictGetVal(de));

    while (numclients--) {
        // The waiting list goes away with its last waiter.
        de = dictFind(rl->db->blocking_keys, rl->key);
        if (de == NULL) break;
        list *clients = (list *)dictGetVal(de);
        client *receiver = (client *)listNodeValue(listFirst(clients));
        if (receiver->btype != btype) {
            listRotateHeadToTail(clients);
            continue;
        }

        client *old_client = server.current_client;
        server.current_client = receiver;
        monotime reply_start = getMonotonicUs();
        blockedServeResult r = serve(receiver, rl, privdata);
        long reply_us = (long)(getMonotonicUs() - reply_start);
        if (r == BLOCKED_SERVE_EMPTY || r == BLOCKED_SERVE_WAIT) {
            server.current_client = old_client;
            if (r == BLOCKED_SERVE_EMPTY) break;
            listRotateHeadToTail(clients);
            continue;
        }
        if (r == BLOCKED_SERVE_FAILED) receiver->lastcmd->failed_calls++;
        updateStatsOnUnblock(receiver, 0, reply_us);
        unblockClient(receiver);
        afterCommand(receiver);
        server.current_client = old_client;
    }
}

void serveClientsBlockedOnKeyByModule(readyList *rl) {
    if (!server.blocked_clients_by_type[BLOCKED_MODULE]) return;
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == NULL) return;
    list *clients = (list *)dictGetVal(de);
    unsigned long numclients = listLength(clients);

    while (numclients--) {
        listNode *clientnode = listFirst(clients);
        client *receiver = (client *)listNodeValue(clientnode);
        // Every waiter moves to the tail; served ones leave the list later,
        // when the module unblocks them.
        listRotateHeadToTail(clients);
        if (receiver->btype != BLOCKED_MODULE) continue;

        client *old_client = server.current_client;
        server.current_client = receiver;
        monotime reply_start = getMonotonicUs();
        if (moduleTryServeClientBlockedOnKey(receiver, rl->key)) {
            updateStatsOnUnblock(receiver, 0, (long)(getMonotonicUs() - reply_start));
            moduleUnblockClient(receiver);
            afterCommand(receiver);
        }
        server.current_client = old_client;
    }
}

// Holds the ready key rl while clients are paused: serving its waiters
// would write (pops, moves, group deliveries, module replies) and propagate
// that. It stays marked ready in its database, so a new signal does not
// queue it twice, until unpauseClients queues it again. Stream readers
// without a group only read: a write pause lets them have their entries now.
static void holdReadyKeyWhilePaused(readyList *rl) {
    listAddNodeTail(server.paused_ready_keys, rl);
    if (server.client_pause_type != CLIENT_PAUSE_WRITE) return;
    server.fixed_time_expire++;
    updateCachedTime(0);
    // The lookup may end a pause whose time is up: the key is then queued
    // again already, and its other waiters are served in the next round.
    robj *o = lookupKeyWrite(rl->db, rl->key);
    if (o != NULL && o->type == OBJ_STREAM) serveReadersBlockedOnStreamKey(o, rl);
    server.fixed_time_expire--;
}

void queueReadyKeysHeldByPause(void) {
    if (listLength(server.paused_ready_keys) == 0) return;
    // They became ready before any key queued since: they are served first.
    list *held = server.paused_ready_keys;
    listJoin(held, server.ready_keys);
    server.paused_ready_keys = server.ready_keys;
    server.ready_keys = held;
}

void handleClientsBlockedOnKeys(void) {
    while (listLength(server.ready_keys) != 0) {
        // Keys signalled while serving go to a fresh list, served in the
        // next round.
        list *l = server.ready_keys;
        server.ready_keys = listCreate();

        while (listLength(l) != 0) {
            listNode *ln = listFirst(l);
            readyList *rl = (readyList *)ln->value;

            if (server.client_pause_type != CLIENT_PAUSE_OFF) {
                listDelNode(l, ln);
                holdReadyKeyWhilePaused(rl);
                continue;
            }

            // From here on the key may be signalled again.
            dictDelete(rl->db->ready_keys, rl->key);

            // Every lookup made while serving the key sees one time.
            server.fixed_time_expire++;
            updateCachedTime(0);

            robj *o = lookupKeyWrite(rl->db, rl->key);
            if (o != NULL) {
                if (o->type == OBJ_LIST)
                    serveClientsBlockedOnListKey(o, rl);
                else if (o->type == OBJ_ZSET)
                    serveClientsBlockedOnSortedSetKey(o, rl);
                else if (o->type == OBJ_STREAM)
                    serveClientsBlockedOnStreamKey(o, rl);
                // Module waiters whatever the type (o may be gone by now).
                serveClientsBlockedOnKeyByModule(rl);
            }
            server.fixed_time_expire--;

            decrRefCount(rl->key);
            zfree(rl);
            listDelNode(l, ln);
        }
        listRelease(l);
    }
}

// ---------------------------------------------------------------------------
// Deadlines.

static void encodeTimeoutKey(unsigned char *buf, uint64_t timeout, client *c) {
    timeout = htonu64(timeout);
    memcpy(buf, &timeout, sizeof(timeout));
    memcpy(buf + 8, &c, sizeof(c));
    static_assert(sizeof(timeout) + sizeof(c) == CLIENT_ST_KEYLEN, "time-out key layout");
}

static void decodeTimeoutKey(const unsigned char *buf, uint64_t *toptr, client **cptr) {
    memcpy(toptr, buf, sizeof(*toptr));
    *toptr = ntohu64(*toptr);
    memcpy(cptr, buf + 8, sizeof(*cptr));
}

void addClientToTimeoutTable(client *c) {
    if (c->bpop.timeout == 0) return;
    unsigned char buf[CLIENT_ST_KEYLEN];
    encodeTimeoutKey(buf, (uint64_t)c->bpop.timeout, c);
    if (raxTryInsert(server.clients_timeout_table, buf, sizeof(buf), NULL, NULL))
        c->flags |= CLIENT_IN_TIMEOUT_TABLE;
}

void removeClientFromTimeoutTable(client *c) {
    if (!(c->flags & CLIENT_IN_TIMEOUT_TABLE)) return;
    c->flags &= ~CLIENT_IN_TIMEOUT_TABLE;
    unsigned char buf[CLIENT_ST_KEYLEN];
    encodeTimeoutKey(buf, (uint64_t)c->bpop.timeout, c);
    raxRemove(server.clients_timeout_table, buf, sizeof(buf), NULL);
}

int checkBlockedClientTimeout(client *c, long long now) {
    if ((c->flags & CLIENT_BLOCKED) && c->bpop.timeout != 0 && c->bpop.timeout < now) {
        replyToBlockedClientTimedOut(c);
        unblockClient(c);
        return 1;
    }
    return 0;
}

void handleBlockedClientsTimeout(void) {
    if (raxSize(server.clients_timeout_table) == 0) return;
    long long now = mstime();
    raxIterator ri;
    raxStart(&ri, server.clients_timeout_table);
    raxSeek(&ri, "^", NULL, 0);

    while (raxNext(&ri)) {
        uint64_t timeout;
        client *c;
        decodeTimeoutKey(ri.key, &timeout, &c);
        if (timeout >= (uint64_t)now) break; // the rest is later still
        c->flags &= ~CLIENT_IN_TIMEOUT_TABLE;
        checkBlockedClientTimeout(c, now);
        raxRemove(server.clients_timeout_table, ri.key, ri.key_len, NULL);
        // The tree changed under the iterator: start again from the first key.
        raxSeek(&ri, "^", NULL, 0);
    }
    raxStop(&ri);
}

int clientsCronHandleTimeout(client *c, long long now_ms) {
    time_t now = (time_t)(now_ms / 1000);
    if (server.maxidletime && !(c->flags & CLIENT_SLAVE) && !(c->flags & CLIENT_MASTER) &&
        !(c->flags & CLIENT_BLOCKED) && !(c->flags & CLIENT_PUBSUB) &&
        (now - c->lastinteraction > server.maxidletime)) {
        serverLog(LL_VERBOSE, "Closing idle client");
        freeClient(c);
        return 1;
    } else if (c->flags & CLIENT_BLOCKED) {
        // The slot of a key it waits on may have moved to another node.
        if (server.cluster_enabled && clusterRedirectBlockedClientIfNeeded(c)) unblockClient(c);
    }
    return 0;
}
