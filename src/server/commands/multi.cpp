// Transactions: the transaction state of a client, the MULTI, EXEC,
// DISCARD, WATCH and UNWATCH commands, the watched keys of the databases and
// the MULTI ... EXEC wrapping of propagated writes.

#include "server/commands/multi.h"

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "persistence/replication.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Transaction state.

void initClientMultiState(client *c) {
    c->mstate.commands = NULL;
    c->mstate.count = 0;
    c->mstate.cmd_flags = 0;
    c->mstate.cmd_inv_flags = 0;
}

void freeClientMultiState(client *c) {
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd *mc = c->mstate.commands + j;
        for (int i = 0; i < mc->argc; i++)
            if (mc->argv[i]) decrRefCount(mc->argv[i]);
        zfree(mc->argv);
    }
    zfree(c->mstate.commands);
    c->mstate.commands = NULL;
    c->mstate.count = 0;
}

void queueMultiCommand(client *c) {
    // The EXEC will fail anyway: keeping the command would only cost memory.
    if (c->flags & CLIENT_DIRTY_EXEC) return;

    c->mstate.commands =
        (multiCmd *)zrealloc(c->mstate.commands, sizeof(multiCmd) * (size_t)(c->mstate.count + 1));
    multiCmd *mc = c->mstate.commands + c->mstate.count;
    mc->cmd = c->cmd;
    mc->argc = c->argc;
    mc->argv = (robj **)zmalloc(sizeof(robj *) * (size_t)c->argc);
    for (int j = 0; j < c->argc; j++) {
        mc->argv[j] = c->argv[j];
        incrRefCount(mc->argv[j]);
    }
    c->mstate.count++;
    // Only the low bits hold command flags; the category bits above are
    // not needed by dispatch.
    c->mstate.cmd_flags |= (int)(unsigned)c->cmd->flags;
    c->mstate.cmd_inv_flags |= (int)(unsigned)~c->cmd->flags;
}

void discardTransaction(client *c) {
    freeClientMultiState(c);
    initClientMultiState(c);
    c->flags &= ~(CLIENT_MULTI | CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC);
    unwatchAllKeys(c);
}

void flagTransaction(client *c) {
    if (c->flags & CLIENT_MULTI) c->flags |= CLIENT_DIRTY_EXEC;
}

void execCommandAbort(client *c, sds error) {
    discardTransaction(c);
    if (error[0] == '-') error++;
    addReplyErrorFormat(c, "-EXECABORT Transaction discarded because of: %s", error);
    // EXEC never reached call(), which would have fed MONITOR clients.
    if (listLength(server.monitors) && !server.loading)
        replicationFeedMonitors(c, server.monitors, c->db->id, c->argv, c->argc);
}

// ---------------------------------------------------------------------------
// Propagation.

void beforePropagateMulti(void) {
    serverAssert(!server.propagate_in_transaction);
    server.propagate_in_transaction = 1;
}

void afterPropagateExec(void) {
    serverAssert(server.propagate_in_transaction == 1);
    server.propagate_in_transaction = 0;
}

void execCommandPropagateMulti(int dbid) {
    // Set first: propagate() opens a MULTI itself when none is open.
    beforePropagateMulti();
    // Where the transaction starts in the AOF buffer: a flush before its
    // EXEC (a script past its time limit serves other clients) keeps it.
    server.aof_open_multi_pos = server.aof_state == AOF_ON ? sdslen(server.aof_buf) : 0;
    robj *argv[1] = {shared.multi};
    propagate(server.multiCommand, dbid, argv, 1, PROPAGATE_AOF | PROPAGATE_REPL);
}

void execCommandPropagateExec(int dbid) {
    robj *argv[1] = {shared.exec};
    propagate(server.execCommand, dbid, argv, 1, PROPAGATE_AOF | PROPAGATE_REPL);
    afterPropagateExec();
}

// ---------------------------------------------------------------------------
// Commands.

void multiCommand(client *c) {
    if (c->flags & CLIENT_MULTI) {
        addReplyError(c, "MULTI calls can not be nested");
        return;
    }
    c->flags |= CLIENT_MULTI;
    addReply(c, shared.ok);
}

void discardCommand(client *c) {
    if (!(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "DISCARD without MULTI");
        return;
    }
    discardTransaction(c);
    addReply(c, shared.ok);
}

// The reason of an ACL refusal inside EXEC.
static const char *execDeniedReason(int acl_retval) {
    switch (acl_retval) {
        case ACL_DENIED_CMD: return "no permission to execute the command or subcommand";
        case ACL_DENIED_KEY: return "no permission to touch the specified keys";
        case ACL_DENIED_CHANNEL: return "no permission to access one of the channels used as arguments";
        default: return "no permission";
    }
}

void execCommand(client *c) {
    if (!(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "EXEC without MULTI");
        return;
    }

    if (isWatchedKeyExpired(c)) c->flags |= CLIENT_DIRTY_CAS;

    // A refused queued command fails the transaction before a touched key.
    if (c->flags & (CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC)) {
        if (c->flags & CLIENT_DIRTY_EXEC)
            addReplyErrorObject(c, shared.execaborterr);
        else
            addReply(c, shared.nullarray[c->kwp]);
        discardTransaction(c);
        return;
    }

    uint64_t old_flags = c->flags;
    // Blocking commands reply at once instead of blocking.
    c->flags |= CLIENT_DENY_BLOCKING;
    // Watches have done their work; later changes must not matter.
    unwatchAllKeys(c);

    server.in_exec = 1;
    int was_master = server.masterhost == NULL;
    robj **orig_argv = c->argv;
    int orig_argc = c->argc;
    int orig_argv_cap = c->argv_cap;
    size_t orig_argv_len_sum = c->argv_len_sum;
    struct keldoCommand *orig_cmd = c->cmd;

    addReplyArrayLen(c, c->mstate.count);
    for (int j = 0; j < c->mstate.count; j++) {
        multiCmd *mc = c->mstate.commands + j;
        c->argc = mc->argc;
        c->argv = mc->argv;
        c->argv_cap = mc->argc;
        c->cmd = mc->cmd;

        // Permissions may have changed since the command was queued.
        int acl_errpos, acl_retval = ACL_OK;
        if (c->cmd == NULL) {
            // Its module was unloaded by an earlier command of this
            // transaction: the name no longer finds a command.
            rejectUnknownCommand(c);
        } else if ((acl_retval = ACLCheckAllPerm(c, &acl_errpos)) != ACL_OK) {
            addACLLogEntry(c, acl_retval, acl_errpos, NULL);
            addReplyErrorFormat(c,
                                "-NOPERM ACLs rules changed between the moment the transaction was "
                                "accumulated and the EXEC call. This command is no longer allowed for the "
                                "following reason: %s",
                                execDeniedReason(acl_retval));
        } else {
            call(c, server.loading ? CMD_CALL_NONE : CMD_CALL_FULL);
            serverAssert((c->flags & CLIENT_BLOCKED) == 0);
        }

        // The command may have rewritten its vector: the queue frees what
        // it left.
        mc->argc = c->argc;
        mc->argv = c->argv;
        mc->cmd = c->cmd;
    }

    if (!(old_flags & CLIENT_DENY_BLOCKING)) c->flags &= ~CLIENT_DENY_BLOCKING;
    c->argv = orig_argv;
    c->argc = orig_argc;
    c->argv_cap = orig_argv_cap;
    c->argv_len_sum = orig_argv_len_sum;
    c->cmd = orig_cmd;
    discardTransaction(c);

    if (server.propagate_in_transaction) {
        // The writes went out after a MULTI: one more change, so that call()
        // propagates this EXEC to close it.
        server.dirty++;
        // A master turned replica meanwhile no longer feeds its backlog
        // through propagation: close the transaction there by hand.
        if (was_master && server.masterhost != NULL && server.repl_backlog)
            feedReplicationBacklog((void *)"*1\r\n$4\r\nEXEC\r\n", 14);
        afterPropagateExec();
    } else {
        // Nothing went out after a MULTI: an EXEC alone would reach the
        // replicas and the file unpaired, even when a queued command
        // changed the data without propagating itself (a group read).
        preventCommandPropagation(c);
    }

    server.in_exec = 0;
}

// ---------------------------------------------------------------------------
// Watched keys.

// One key a client watches, on the client's `watched_keys` list.
typedef struct watchedKey {
    robj *key;            // one reference
    keyspaceDb *db;       // the database it was watched in
    int expired_at_watch; // the key was logically expired when watched
} watchedKey;

// The client's record for key in db, or NULL.
static watchedKey *findWatchedKey(client *c, keyspaceDb *db, robj *key) {
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li)) != NULL) {
        watchedKey *wk = (watchedKey *)listNodeValue(ln);
        if (wk->db == db && equalStringObjects(key, wk->key)) return wk;
    }
    return NULL;
}

void watchForKey(client *c, robj *key) {
    if (findWatchedKey(c, c->db, key) != NULL) return;

    list *clients = (list *)dictFetchValue(c->db->watched_keys, key);
    if (clients == NULL) {
        clients = listCreate();
        dictAdd(c->db->watched_keys, key, clients);
        incrRefCount(key);
    }
    listAddNodeTail(clients, c);

    watchedKey *wk = (watchedKey *)zmalloc(sizeof(*wk));
    wk->key = key;
    wk->db = c->db;
    // A key already past its TTL is missing for this client; EXEC must not
    // read its expiry as a change (it would fail every retry until someone
    // happened to touch the key).
    wk->expired_at_watch = keyIsExpired(c->db, key);
    incrRefCount(key);
    listAddNodeTail(c->watched_keys, wk);
}

void unwatchAllKeys(client *c) {
    listNode *ln;
    while ((ln = listFirst(c->watched_keys)) != NULL) {
        watchedKey *wk = (watchedKey *)listNodeValue(ln);
        list *clients = (list *)dictFetchValue(wk->db->watched_keys, wk->key);
        serverAssertWithInfo(c, NULL, clients != NULL);
        listNode *cn = listSearchKey(clients, c);
        serverAssertWithInfo(c, NULL, cn != NULL);
        listDelNode(clients, cn);
        if (listLength(clients) == 0) dictDelete(wk->db->watched_keys, wk->key);
        listDelNode(c->watched_keys, ln);
        decrRefCount(wk->key);
        zfree(wk);
    }
}

void touchWatchedKey(keyspaceDb *db, robj *key) {
    if (dictSize(db->watched_keys) == 0) return;
    list *clients = (list *)dictFetchValue(db->watched_keys, key);
    if (clients == NULL) return;

    // The key gone from the database may be one a watcher already saw as
    // expired: that watcher keeps its transaction, and from now on sees the
    // key as simply missing.
    int removed = dictFind(db->dict, key->ptr) == NULL;
    listIter li;
    listNode *ln;
    listRewind(clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        if (removed) {
            watchedKey *wk = findWatchedKey(c, db, key);
            if (wk && wk->expired_at_watch) {
                wk->expired_at_watch = 0;
                continue;
            }
        }
        c->flags |= CLIENT_DIRTY_CAS;
    }
}

void touchAllWatchedKeysInDb(keyspaceDb *emptied, keyspaceDb *replaced_with) {
    if (dictSize(emptied->watched_keys) == 0) return;
    dictIterator *di = dictGetSafeIterator(emptied->watched_keys);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        robj *key = (robj *)dictGetKey(de);
        // A watched key that did not exist and still does not is untouched.
        int exists = dictFind(emptied->dict, key->ptr) != NULL ||
                     (replaced_with && dictFind(replaced_with->dict, key->ptr) != NULL);
        if (!exists) continue;
        list *clients = (list *)dictGetVal(de);
        listIter li;
        listNode *ln;
        listRewind(clients, &li);
        while ((ln = listNext(&li)) != NULL) ((client *)listNodeValue(ln))->flags |= CLIENT_DIRTY_CAS;
    }
    dictReleaseIterator(di);
}

int isWatchedKeyExpired(client *c) {
    listIter li;
    listNode *ln;
    listRewind(c->watched_keys, &li);
    while ((ln = listNext(&li)) != NULL) {
        watchedKey *wk = (watchedKey *)listNodeValue(ln);
        if (wk->expired_at_watch) continue;
        if (keyIsExpired(wk->db, wk->key)) return 1;
    }
    return 0;
}

// WATCH key [key ...]
void watchCommand(client *c) {
    if (c->flags & CLIENT_MULTI) {
        addReplyError(c, "WATCH inside MULTI is not allowed");
        return;
    }
    for (int j = 1; j < c->argc; j++) watchForKey(c, c->argv[j]);
    addReply(c, shared.ok);
}

void unwatchCommand(client *c) {
    unwatchAllKeys(c);
    c->flags &= ~CLIENT_DIRTY_CAS;
    addReply(c, shared.ok);
}
